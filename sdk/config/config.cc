#include "sdk/config/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include "sdk/config/duration.h"
#include "sdk/config/flags.h"
#include "sdk/errors/result.h"

namespace driver {

Config Cfg;

namespace {

namespace fs = std::filesystem;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// One value for a key, as found in one source. Values from the file keep
// their YAML node so a plain number can be told from quoted text.
struct RawValue {
  std::string text;
  std::optional<YAML::Node> node;

  bool IsNull() const { return node && node->IsNull(); }
  bool IsPlainScalar() const { return node && node->IsScalar() && node->Tag() == "?"; }
};

using Setter = std::function<errors::Error(Config&, const RawValue&, const std::string& key)>;

errors::Error DecodeError(const std::string& key, std::string_view why) {
  return errors::Errorf("error decoding '{}': {}", key, why);
}

errors::Result<std::string> AsText(const RawValue& v, const std::string& key) {
  if (!v.node) return v.text;
  if (v.node->IsNull()) return std::string();
  if (v.node->IsScalar()) return v.node->Scalar();
  return DecodeError(key, "expected a text value");
}

errors::Result<int64_t> AsInt(const RawValue& v, const std::string& key, int64_t min, int64_t max) {
  if (v.IsNull()) return int64_t{0};
  ASSIGN_OR_RETURN(std::string s, AsText(v, key));
  if (s.empty()) return int64_t{0};
  int64_t out = 0;
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    if (s == "true" || s == "false") {
      out = s == "true" ? 1 : 0;
    } else {
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      if (end == s.c_str() || *end != '\0' || !std::isfinite(d) || d < -9.2e18 || d > 9.2e18) {
        return DecodeError(key, fmt::format("cannot parse \"{}\" as an integer", s));
      }
      out = static_cast<int64_t>(d);
    }
  }
  if (out < min || out > max) return DecodeError(key, fmt::format("{} is out of range", s));
  return out;
}

errors::Result<std::chrono::nanoseconds> AsDuration(const RawValue& v, const std::string& key) {
  if (v.IsNull()) return std::chrono::nanoseconds(0);
  ASSIGN_OR_RETURN(std::string s, AsText(v, key));
  if (v.IsPlainScalar() && !s.empty()) {
    // A bare number in the file counts as nanoseconds; a fractional one
    // (1.5, 1e9) loses its fraction.
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && ptr == s.data() + s.size()) return std::chrono::nanoseconds(n);
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (end == s.c_str() + s.size() && std::isfinite(d) && d > -9.2e18 && d < 9.2e18) {
      return std::chrono::nanoseconds(static_cast<int64_t>(d));
    }
  }
  auto d = ParseDuration(s);
  if (!d.ok()) return DecodeError(key, d.error().message());
  return *d;
}

errors::Result<bool> AsBool(const RawValue& v, const std::string& key) {
  ASSIGN_OR_RETURN(std::string s, AsText(v, key));
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return DecodeError(key, fmt::format("cannot parse \"{}\" as a boolean", s));
}

errors::Result<std::vector<std::string>> AsList(const RawValue& v, const std::string& key) {
  std::vector<std::string> out;
  if (v.node && v.node->IsSequence()) {
    for (const auto& item : *v.node) {
      if (!item.IsScalar()) return DecodeError(key, "expected a list of text");
      out.push_back(item.Scalar());
    }
    return out;
  }
  ASSIGN_OR_RETURN(std::string s, AsText(v, key));
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

template <class F>
Setter Text(F field) {
  return [field](Config& c, const RawValue& v, const std::string& key) -> errors::Error {
    ASSIGN_OR_RETURN(field(c), AsText(v, key));
    return errors::Error();
  };
}

template <class T>
constexpr int64_t kIntMin = std::is_signed_v<T> ? static_cast<int64_t>(std::numeric_limits<T>::min()) : 0;
template <class T>
constexpr int64_t kIntMax =
    sizeof(T) >= 8 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(std::numeric_limits<T>::max());

// An integer field; values outside [min, max] (by default the type's range)
// fail with "... is out of range".
template <class T, class F>
Setter Int(F field, int64_t min = kIntMin<T>, int64_t max = kIntMax<T>) {
  return [field, min, max](Config& c, const RawValue& v, const std::string& key) -> errors::Error {
    ASSIGN_OR_RETURN(int64_t n, AsInt(v, key, min, max));
    field(c) = static_cast<T>(n);
    return errors::Error();
  };
}

template <class F>
Setter Duration(F field) {
  return [field](Config& c, const RawValue& v, const std::string& key) -> errors::Error {
    ASSIGN_OR_RETURN(field(c), AsDuration(v, key));
    return errors::Error();
  };
}

// Every configuration key with its default ("none" is nullptr: the field
// stays empty unless given) and the field it fills.
struct Key {
  const char* path;
  const char* default_value;
  Setter set;
};

const std::vector<Key>& Keys() {
  static const auto* const keys = new std::vector<Key>{
      {"serviceId", nullptr, Text([](Config& c) -> std::string& { return c.ServiceID; })},
      {"groupId", nullptr,
       [](Config& c, const RawValue& v, const std::string& key) -> errors::Error {
         ASSIGN_OR_RETURN(std::string s, AsText(v, key));
         c.GroupID.Set(std::move(s));
         return errors::Error();
       }},
      {"project", nullptr, Text([](Config& c) -> std::string& { return c.Project; })},
      {"driver.id", nullptr, Text([](Config& c) -> std::string& { return c.Driver.ID; })},
      {"driver.name", nullptr, Text([](Config& c) -> std::string& { return c.Driver.Name; })},
      {"driverGrpc.host", "driver-manager", Text([](Config& c) -> std::string& { return c.DriverGrpc.Host; })},
      {"driverGrpc.port", "9224", Int<int64_t>([](Config& c) -> int64_t& { return c.DriverGrpc.Port; })},
      {"driverGrpc.health.requestTime", "10s",
       Duration([](Config& c) -> std::chrono::nanoseconds& { return c.DriverGrpc.Health.RequestTime; })},
      {"driverGrpc.health.retry", "3", Int<int64_t>([](Config& c) -> int64_t& { return c.DriverGrpc.Health.Retry; })},
      {"driverGrpc.waitTime", "5s", Duration([](Config& c) -> std::chrono::nanoseconds& { return c.DriverGrpc.WaitTime; })},
      {"driverGrpc.timeout", "600s", Duration([](Config& c) -> std::chrono::nanoseconds& { return c.DriverGrpc.Timeout; })},
      {"log.level", "4", Int<uint32_t>([](Config& c) -> uint32_t& { return c.Log.Level; })},
      {"log.format", "json", Text([](Config& c) -> std::string& { return c.Log.Format; })},
      {"log.output", "stdout", Text([](Config& c) -> std::string& { return c.Log.Output; })},
      {"log.outputFile", nullptr, Text([](Config& c) -> std::string& { return c.Log.OutputFile; })},
      {"log.maxAge", "0", Int<int64_t>([](Config& c) -> int64_t& { return c.Log.MaxAge; })},
      {"log.rotationTime", "0", Int<int64_t>([](Config& c) -> int64_t& { return c.Log.RotationTime; })},
      {"log.rotationSize", "0", Int<int64_t>([](Config& c) -> int64_t& { return c.Log.RotationSize; })},
      {"log.rotationCount", "0", Int<uint64_t>([](Config& c) -> uint64_t& { return c.Log.RotationCount; })},
      {"log.syslog.serviceName", nullptr, Text([](Config& c) -> std::string& { return c.Log.syslog.ServiceName; })},
      {"log.syslog.projectId", nullptr, Text([](Config& c) -> std::string& { return c.Log.syslog.ProjectId; })},
      {"mq.type", "mqtt", Text([](Config& c) -> std::string& { return c.MQ.Type; })},
      {"mq.timeout", "60s", Duration([](Config& c) -> std::chrono::nanoseconds& { return c.MQ.Timeout; })},
      {"mq.mqtt.host", "mqtt", Text([](Config& c) -> std::string& { return c.MQ.MQTT.Host; })},
      {"mq.mqtt.port", "1883", Int<int64_t>([](Config& c) -> int64_t& { return c.MQ.MQTT.Port; })},
      {"mq.mqtt.username", "admin", Text([](Config& c) -> std::string& { return c.MQ.MQTT.Username; })},
      {"mq.mqtt.password", "tondra", Text([](Config& c) -> std::string& { return c.MQ.MQTT.Password; })},
      {"mq.mqtt.keepAlive", "60", Int<uint64_t>([](Config& c) -> uint64_t& { return c.MQ.MQTT.KeepAlive; })},
      {"mq.mqtt.connectTimeout", "20", Int<uint64_t>([](Config& c) -> uint64_t& { return c.MQ.MQTT.ConnectTimeout; })},
      {"mq.mqtt.protocolVersion", "4", Int<uint64_t>([](Config& c) -> uint64_t& { return c.MQ.MQTT.ProtocolVersion; })},
      {"mq.mqtt.maxBufferedMessages", "10000",
       Int<uint64_t>([](Config& c) -> uint64_t& { return c.MQ.MQTT.MaxBufferedMessages; })},
      {"mq.mqtt.qos", "0",
       [](Config& c, const RawValue& v, const std::string& key) -> errors::Error {
         auto n = AsInt(v, key, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
         if (!n.ok()) return n.error();
         // The backend publishes at QoS 0 or 1 only; QoS 2 would cost two
         // more round trips per message for a guarantee no caller needs.
         if (*n != 0 && *n != 1) return DecodeError(key, fmt::format("QoS {} is not 0 or 1", *n));
         c.MQ.MQTT.Qos = static_cast<uint64_t>(*n);
         return errors::Error();
       }},
      {"mq.rabbit.host", "rabbitmq", Text([](Config& c) -> std::string& { return c.MQ.Rabbit.Host; })},
      {"mq.rabbit.port", "5672", Int<int64_t>([](Config& c) -> int64_t& { return c.MQ.Rabbit.Port; })},
      {"mq.rabbit.username", "admin", Text([](Config& c) -> std::string& { return c.MQ.Rabbit.Username; })},
      {"mq.rabbit.password", "tondra", Text([](Config& c) -> std::string& { return c.MQ.Rabbit.Password; })},
      {"mq.rabbit.vHost", nullptr, Text([](Config& c) -> std::string& { return c.MQ.Rabbit.VHost; })},
      {"mq.rabbit.exchange", nullptr, Text([](Config& c) -> std::string& { return c.MQ.Rabbit.Exchange; })},
      {"mq.rabbit.queue", nullptr, Text([](Config& c) -> std::string& { return c.MQ.Rabbit.Queue; })},
      {"mq.rabbit.confirm", "false",
       [](Config& c, const RawValue& v, const std::string& key) -> errors::Error {
         ASSIGN_OR_RETURN(c.MQ.Rabbit.Confirm, AsBool(v, key));
         return errors::Error();
       }},
      {"mq.kafka.brokers", "kafka:9092",
       [](Config& c, const RawValue& v, const std::string& key) -> errors::Error {
         ASSIGN_OR_RETURN(c.MQ.Kafka.Brokers, AsList(v, key));
         return errors::Error();
       }},
      {"mq.kafka.version", nullptr, Text([](Config& c) -> std::string& { return c.MQ.Kafka.Version; })},
      {"mq.kafka.groupID", nullptr, Text([](Config& c) -> std::string& { return c.MQ.Kafka.GroupID; })},
      {"mq.kafka.clientID", nullptr, Text([](Config& c) -> std::string& { return c.MQ.Kafka.ClientID; })},
      {"mq.kafka.maxOpenRequests", "0", Int<int64_t>([](Config& c) -> int64_t& { return c.MQ.Kafka.MaxOpenRequests; })},
      {"mq.kafka.balancer", nullptr, Text([](Config& c) -> std::string& { return c.MQ.Kafka.Balancer; })},
      {"mq.kafka.partition", nullptr,
       [](Config& c, const RawValue& v, const std::string& key) -> errors::Error {
         if (v.IsNull()) return errors::Error();
         ASSIGN_OR_RETURN(int64_t n, AsInt(v, key, std::numeric_limits<int32_t>::min(),
                                           std::numeric_limits<int32_t>::max()));
         c.MQ.Kafka.Partition = static_cast<int32_t>(n);
         return errors::Error();
       }},
      {"mq.kafka.autoCommit", nullptr,
       [](Config& c, const RawValue& v, const std::string& key) -> errors::Error {
         if (v.IsNull()) return errors::Error();
         ASSIGN_OR_RETURN(bool b, AsBool(v, key));
         c.MQ.Kafka.AutoCommit = b;
         return errors::Error();
       }},
      {"script.timeout", "30s", Duration([](Config& c) -> std::chrono::nanoseconds& { return c.Script.Timeout; })},
      {"script.startTimeout", "60s",
       Duration([](Config& c) -> std::chrono::nanoseconds& { return c.Script.StartTimeout; })},
      {"coap.port", "5683", Int<int64_t>([](Config& c) -> int64_t& { return c.Coap.Port; }, 0, 65535)},
      {"coap.handlerThreads", "4", Int<int64_t>([](Config& c) -> int64_t& { return c.Coap.HandlerThreads; }, 1, 1024)},
      {"coap.queueLength", "1024", Int<uint64_t>([](Config& c) -> uint64_t& { return c.Coap.QueueLength; })},
      {"coap.receiveBuffer", "4194304",
       Int<uint64_t>([](Config& c) -> uint64_t& { return c.Coap.ReceiveBuffer; }, 0, int64_t{1} << 30)},
      {"coap.exchangeEntries", "100000", Int<uint64_t>([](Config& c) -> uint64_t& { return c.Coap.ExchangeEntries; })},
      {"coap.exchangeBytes", "16777216", Int<uint64_t>([](Config& c) -> uint64_t& { return c.Coap.ExchangeBytes; })},
      {"coap.maxBodySize", "65536",
       Int<uint64_t>([](Config& c) -> uint64_t& { return c.Coap.MaxBodySize; }, 16, int64_t{1} << 30)},
  };
  return *keys;
}

// Lower-cased dotted path -> node, for every leaf of the file's maps.
void Flatten(const YAML::Node& node, const std::string& prefix, std::map<std::string, YAML::Node>& out) {
  for (const auto& item : node) {
    if (!item.first.IsScalar()) continue;
    std::string path = prefix.empty() ? Lower(item.first.Scalar()) : prefix + "." + Lower(item.first.Scalar());
    if (item.second.IsMap()) {
      Flatten(item.second, path, out);
    } else {
      out[path] = item.second;
    }
  }
}

std::string ExpandEnv(const std::string& s, const EnvLookup& env) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    std::string name;
    if (s[i + 1] == '{') {
      size_t close = s.find('}', i + 2);
      if (close == std::string::npos) {
        out.push_back(s[i]);
        continue;
      }
      name = s.substr(i + 2, close - i - 2);
      i = close;
    } else {
      size_t j = i + 1;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      name = s.substr(i + 1, j - i - 1);
      i = j - 1;
    }
    if (auto v = env(name)) out += *v;
  }
  return out;
}

constexpr const char* kExtensions[] = {"json", "toml", "yaml", "yml", "properties", "props",
                                       "prop", "hcl", "tfvars", "dotenv", "env", "ini"};

errors::Result<fs::path> FindConfigFile(const std::string& dir_text) {
  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(dir_text), ec);
  if (ec) dir = fs::path(dir_text);
  for (const char* ext : kExtensions) {
    fs::path candidate = dir / (std::string("config.") + ext);
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  if (fs::is_regular_file(dir / "config", ec)) return dir / "config";
  return errors::Errorf("Config File \"config\" Not Found in \"[{}]\"", dir.lexically_normal().string());
}

errors::Result<std::map<std::string, YAML::Node>> ReadConfigFile(const fs::path& path) {
  std::map<std::string, YAML::Node> flat;
  try {
    YAML::Node root = YAML::LoadFile(path.string());
    if (root.IsNull()) return flat;
    if (!root.IsMap()) return errors::New("While parsing config: the top level is not a map of keys");
    Flatten(root, "", flat);
  } catch (const YAML::BadFile& e) {
    return errors::Errorf("open {}: {}", path.string(), e.what());
  } catch (const std::exception& e) {
    return errors::Errorf("While parsing config: {}", e.what());
  }
  return flat;
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::variant<Config, StartupFailure> LoadConfig(const std::string& program, const std::vector<std::string>& args,
                                                const EnvLookup& env) {
  auto flags = ParseFlags(args);
  if (!flags.ok()) {
    std::string text = flags.error().message() == "flag: help requested"
                           ? FlagUsage(program)
                           : flags.error().message() + "\n" + FlagUsage(program);
    return StartupFailure{2, false, text};
  }
  std::string config_dir = "./etc/";
  if (auto it = flags->find("config"); it != flags->end()) config_dir = it->second;
  config_dir = ExpandEnv(config_dir, env);

  auto path = FindConfigFile(config_dir);
  if (!path.ok()) return StartupFailure{1, true, "读取配置错误, " + path.error().message()};
  auto file = ReadConfigFile(*path);
  if (!file.ok()) return StartupFailure{1, true, "读取配置错误, " + file.error().message()};

  Config cfg;
  for (const Key& key : Keys()) {
    const std::string lower = Lower(key.path);
    const FlagDef* flag = nullptr;
    for (const auto& f : kFlags) {
      if (Lower(f.name) == lower) flag = &f;
    }
    auto file_it = file->find(lower);
    bool in_file = file_it != file->end();
    std::optional<RawValue> value;
    if (flag != nullptr) {
      if (auto given = flags->find(flag->name); given != flags->end()) value = RawValue{given->second, {}};
    }
    if (!value && (flag != nullptr || in_file || key.default_value != nullptr)) {
      if (auto e = env(Upper(key.path)); e && !e->empty()) value = RawValue{*e, {}};
    }
    if (!value && in_file) value = RawValue{"", file_it->second};
    if (!value && key.default_value != nullptr) value = RawValue{key.default_value, {}};
    if (!value && flag != nullptr) value = RawValue{flag->default_value, {}};
    if (!value) continue;
    if (auto err = key.set(cfg, *value, key.path); !err.ok()) {
      return StartupFailure{1, true, "配置解析错误:  " + err.message()};
    }
  }
  return cfg;
}

errors::Error CheckIdentity(Config& cfg) {
  if (cfg.ServiceID.empty()) return errors::New("服务id不能为空");
  if (cfg.Driver.ID.empty() || cfg.Driver.Name.empty()) return errors::New("驱动id或name不能为空");
  cfg.Log.syslog.ProjectId = cfg.Project;
  cfg.Log.syslog.ServiceName = fmt::format("{}-{}-{}", cfg.Project, cfg.ServiceID, cfg.Driver.ID);
  return errors::Error();
}

std::string MaskedConfigText(const Config& c) {
  constexpr const char* kMask = "******";
  auto d = [](std::chrono::nanoseconds v) { return FormatDuration(v); };
  std::string brokers = fmt::format("[{}]", fmt::join(c.MQ.Kafka.Brokers, " "));
  std::string partition = c.MQ.Kafka.Partition ? fmt::format("{}", *c.MQ.Kafka.Partition) : "<nil>";
  std::string auto_commit = c.MQ.Kafka.AutoCommit ? (*c.MQ.Kafka.AutoCommit ? "true" : "false") : "<nil>";
  return fmt::format(
      "{{ServiceID:{} GroupID:{} Project:{} Driver:{{ID:{} Name:{}}} "
      "DriverGrpc:{{Host:{} Port:{} Health:{{RequestTime:{} Retry:{}}} WaitTime:{} Timeout:{}}} "
      "Log:{{Level:{} Format:{} Output:{} OutputFile:{} MaxAge:{} RotationTime:{} RotationSize:{} "
      "RotationCount:{} Syslog:{{ServiceName:{} ProjectId:{}}}}} "
      "MQ:{{Type:{} Timeout:{} MQTT:{{Host:{} Port:{} Username:{} Password:{} KeepAlive:{} ConnectTimeout:{} "
      "ProtocolVersion:{} MaxBufferedMessages:{} Qos:{}}} "
      "Rabbit:{{Host:{} Port:{} Username:{} Password:{} VHost:{} Exchange:{} Queue:{}}} "
      "Kafka:{{Brokers:{} Version:{} GroupID:{} ClientID:{} MaxOpenRequests:{} Balancer:{} Partition:{} "
      "AutoCommit:{}}}}} Script:{{Timeout:{} StartTimeout:{}}} Coap:{{Port:{} HandlerThreads:{} QueueLength:{} ReceiveBuffer:{} "
      "ExchangeEntries:{} ExchangeBytes:{} MaxBodySize:{}}}}}",
      c.ServiceID, c.GroupID.Get(), c.Project, c.Driver.ID, c.Driver.Name, c.DriverGrpc.Host, c.DriverGrpc.Port,
      d(c.DriverGrpc.Health.RequestTime), c.DriverGrpc.Health.Retry, d(c.DriverGrpc.WaitTime),
      d(c.DriverGrpc.Timeout), c.Log.Level, c.Log.Format, c.Log.Output, c.Log.OutputFile, c.Log.MaxAge,
      c.Log.RotationTime, c.Log.RotationSize, c.Log.RotationCount, c.Log.syslog.ServiceName,
      c.Log.syslog.ProjectId, c.MQ.Type, d(c.MQ.Timeout), c.MQ.MQTT.Host, c.MQ.MQTT.Port, c.MQ.MQTT.Username,
      kMask, c.MQ.MQTT.KeepAlive, c.MQ.MQTT.ConnectTimeout, c.MQ.MQTT.ProtocolVersion,
      c.MQ.MQTT.MaxBufferedMessages, c.MQ.MQTT.Qos, c.MQ.Rabbit.Host, c.MQ.Rabbit.Port, c.MQ.Rabbit.Username, kMask,
      c.MQ.Rabbit.VHost, c.MQ.Rabbit.Exchange, c.MQ.Rabbit.Queue, brokers, c.MQ.Kafka.Version,
      c.MQ.Kafka.GroupID, c.MQ.Kafka.ClientID, c.MQ.Kafka.MaxOpenRequests, c.MQ.Kafka.Balancer, partition,
      auto_commit, d(c.Script.Timeout), d(c.Script.StartTimeout), c.Coap.Port, c.Coap.HandlerThreads, c.Coap.QueueLength, c.Coap.ReceiveBuffer,
      c.Coap.ExchangeEntries, c.Coap.ExchangeBytes, c.Coap.MaxBodySize);
}

}  // namespace driver
