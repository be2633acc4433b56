#ifndef SDK_CONFIG_FLAGS_H_
#define SDK_CONFIG_FLAGS_H_

#include <map>
#include <string>
#include <vector>

#include "sdk/errors/result.h"

namespace driver {

// The project of a process started without one.
inline constexpr char kDefaultProject[] = "default";

struct FlagDef {
  const char* name;
  const char* default_value;
  const char* help;
  // A switch: given alone it is "true"; a value goes after '=' only.
  bool boolean = false;
};

// The command-line flags: long options only, value after a blank or '='.
// The first four feed the configuration keys of the same names.
inline constexpr FlagDef kFlags[] = {
    {"project", kDefaultProject, "项目id"},
    {"serviceId", "", "服务id"},
    {"groupId", "", "组id"},
    {"config", "./etc/", "配置文件"},
    {"version", "", "打印版本后退出", true},
    {"check-config", "", "检查配置并打印生效的配置后退出(无误0,有误2)", true},
};

// Flag name -> value, for the flags given on the command line only.
using GivenFlags = std::map<std::string, std::string>;

// Parses the arguments after the program name. Parsing stops at the first
// argument that is not a flag, or after "--". A request for help fails with
// the text "flag: help requested".
errors::Result<GivenFlags> ParseFlags(const std::vector<std::string>& args);

// The list of flags with their help texts and defaults.
std::string FlagUsage(const std::string& program);

// Whether the switch `name` was given and not set to false.
bool SwitchOn(const GivenFlags& flags, const std::string& name);

}  // namespace driver

#endif  // SDK_CONFIG_FLAGS_H_
