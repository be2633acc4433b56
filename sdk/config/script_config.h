#ifndef SDK_CONFIG_SCRIPT_CONFIG_H_
#define SDK_CONFIG_SCRIPT_CONFIG_H_

#include <chrono>

namespace driver {

// The `script` section: how user scripts run. Defaults live in the loader's
// key table (sdk/config/config.cc).
struct ScriptConfig {
  // The longest one script run or call may take before it is ended and
  // fails; zero turns the limit off.
  std::chrono::nanoseconds Timeout{0};
};

}  // namespace driver

#endif  // SDK_CONFIG_SCRIPT_CONFIG_H_
