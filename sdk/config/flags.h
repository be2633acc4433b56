#ifndef SDK_CONFIG_FLAGS_H_
#define SDK_CONFIG_FLAGS_H_

#include <map>
#include <string>
#include <vector>

#include "sdk/errors/result.h"

namespace driver {

struct FlagDef {
  const char* name;
  const char* default_value;
  const char* help;
};

// The command-line flags: long options only, value after a blank or '='.
inline constexpr FlagDef kFlags[] = {
    {"project", "default", "项目id"},
    {"serviceId", "", "服务id"},
    {"groupId", "", "组id"},
    {"config", "./etc/", "配置文件"},
};

// Flag name -> value, for the flags given on the command line only.
using GivenFlags = std::map<std::string, std::string>;

// Parses the arguments after the program name. Parsing stops at the first
// argument that is not a flag, or after "--". A request for help fails with
// the text "flag: help requested".
errors::Result<GivenFlags> ParseFlags(const std::vector<std::string>& args);

// The list of flags with their help texts and defaults.
std::string FlagUsage(const std::string& program);

}  // namespace driver

#endif  // SDK_CONFIG_FLAGS_H_
