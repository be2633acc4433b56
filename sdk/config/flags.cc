/*
 * Turns the arguments after the program name into a map of flag values, with the kFlags table
 * giving the names, kinds and help texts. ParseFlags checks the form of an argument, looks its
 * name up and stores the value as text; SwitchOn later reads that map with the same spellings of
 * true that ParseFlags accepts.
 */
#include "sdk/config/flags.h"

#include <fmt/format.h>

namespace driver {

namespace {

const FlagDef* FindFlag(const std::string& name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

constexpr const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
constexpr const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};

bool IsBool(const std::string& value) {
  for (const char* t : kTrue) {
    if (value == t) return true;
  }
  for (const char* f : kFalse) {
    if (value == f) return true;
  }
  return false;
}

}  // namespace

errors::Result<GivenFlags> ParseFlags(const std::vector<std::string>& args) {
  GivenFlags given;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument
    if (arg == "--") break;
    // Comes before the syntax check, which would refuse "-h" and "-help" for their single hyphen.
    if (arg == "-h" || arg == "--help" || arg == "-help") return errors::New("flag: help requested");
    if (arg[1] != '-' || arg.size() < 3 || arg[2] == '-' || arg[2] == '=') {
      return errors::Errorf("bad flag syntax: {}", arg);
    }
    std::string body = arg.substr(2);
    std::string name = body;
    std::string value;
    bool has_value = false;
    // Only the first '=' splits, so "--config=a=b" has the value "a=b", and "--project=" gives an
    // empty value without taking the next argument.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    const FlagDef* flag = FindFlag(name);
    if (flag == nullptr) return errors::Errorf("flag provided but not defined: --{}", name);
    if (flag->boolean) {
      // A switch never takes the next argument: in "--version false" the word false is a non-flag
      // and ends the parsing.
      if (!has_value) value = "true";
      if (!IsBool(value)) return errors::Errorf("invalid boolean value \"{}\" for --{}", value, name);
      given[name] = value;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return errors::Errorf("flag needs an argument: --{}", name);
      // Taken as it stands, even with a leading hyphen; advancing i keeps it from being parsed as
      // a flag itself.
      value = args[++i];
    }
    // A repeated flag keeps its last value.
    given[name] = value;
  }
  return given;
}

std::string FlagUsage(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& f : kFlags) {
    if (f.boolean) {
      out += fmt::format("  --{}\n    \t{}\n", f.name, f.help);
      continue;
    }
    out += fmt::format("  --{} string\n    \t{}", f.name, f.help);
    if (f.default_value[0] != '\0') out += fmt::format(" (default \"{}\")", f.default_value);
    out += "\n";
  }
  return out;
}

bool SwitchOn(const GivenFlags& flags, const std::string& name) {
  auto it = flags.find(name);
  if (it == flags.end()) return false;
  for (const char* t : kTrue) {
    if (it->second == t) return true;
  }
  return false;
}

}  // namespace driver
