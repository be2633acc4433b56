#ifndef SDK_CONFIG_SCRIPT_CONFIG_H_
#define SDK_CONFIG_SCRIPT_CONFIG_H_

#include <chrono>
#include <string>
#include <vector>

namespace driver {

// The `script` section: how user scripts run. Each field starts at its
// default, which the loader keeps for a key no source gives.
struct ScriptConfig {
  // The longest one script run or call may take before it is ended and
  // fails; zero turns the limit off.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(30);
  // The longest a start may take to run its scripts and build its routes;
  // past it the start fails and the configuration in force stays. Zero
  // turns the limit off.
  std::chrono::nanoseconds StartTimeout = std::chrono::seconds(60);
  // The folders a script's `require` may load module files from; relative
  // ones start at the working directory.
  std::vector<std::string> ModuleFolders = {"."};
};

}  // namespace driver

#endif  // SDK_CONFIG_SCRIPT_CONFIG_H_
