#ifndef SDK_CONFIG_LOG_CONFIG_H_
#define SDK_CONFIG_LOG_CONFIG_H_

#include <cstdint>
#include <string>

namespace logger {

// Level numbering of the configuration: 0-2 error, 3 warning, 4 information,
// 5 debug; any other number means information.
using LogLevel = uint32_t;

// Process identity written into log records as `service` and `projectId`.
struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
};

// The `log` section of the process configuration. Each field starts at its
// default, which the loader keeps for a key no source gives.
struct Config {
  LogLevel Level = 4;
  std::string Format = "json";    // json or text
  std::string Output = "stdout";  // stdout, file, or both
  std::string OutputFile;
  int64_t MaxAge = 0;         // days a rotated file may stay; 0 = no limit
  int64_t RotationTime = 0;   // accepted and not used
  int64_t RotationSize = 0;   // megabytes; 0 = 100
  uint64_t RotationCount = 0; // rotated files kept; 0 = all
  Syslog syslog;
};

}  // namespace logger

#endif  // SDK_CONFIG_LOG_CONFIG_H_
