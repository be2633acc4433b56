#ifndef SDK_CONFIG_SCRIPT_CONFIG_H_
#define SDK_CONFIG_SCRIPT_CONFIG_H_

#include <chrono>
#include <string>
#include <vector>

namespace driver {

// The `script` section: how user scripts run. Defaults live in the loader's
// key table (sdk/config/config.cc).
struct ScriptConfig {
  // The longest one script run or call may take before it is ended and
  // fails; zero turns the limit off.
  std::chrono::nanoseconds Timeout{0};
  // The longest a start may take to run its scripts and build its routes;
  // past it the start fails and the configuration in force stays. Zero
  // turns the limit off.
  std::chrono::nanoseconds StartTimeout{0};
  // The folders a script's `require` may load module files from; relative
  // ones start at the working directory.
  std::vector<std::string> ModuleFolders;
};

}  // namespace driver

#endif  // SDK_CONFIG_SCRIPT_CONFIG_H_
