/*
 * Builds the configuration record from the command line, the environment and a YAML file, in that
 * order of precedence, over the defaults the record declares. LoadConfig drives it: it parses the
 * flags, flattens the file into lower-cased dotted paths and walks one table of keys, whose
 * entries know how to read a value into the record and how to show it again. Each entry checks its
 * own value; minimum waits and rules between keys follow once all are set. The remaining functions
 * work on a finished record: they check identity, print it, or look up its hosts.
 */
#include "sdk/config/config.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include "sdk/config/duration.h"
#include "sdk/config/flags.h"
#include "sdk/errors/result.h"
#include "sdk/text/ascii.h"

namespace driver {

// The process-wide record. LoadConfig does not touch it but returns a record of its own, which the
// caller has to store here.
Config Cfg;

namespace {

namespace fs = std::filesystem;


// One value for a key, as found in one source. Values from the file keep
// their YAML node so a plain number can be told from quoted text.
struct RawValue {
  // Used only for a value from a flag or the environment; for one from the file it is empty and
  // the node counts.
  std::string text;
  std::optional<YAML::Node> node;

  // A key written with nothing after it, or with `~`. Text from a flag or the environment is never
  // null.
  bool IsNull() const { return node && node->IsNull(); }
  // yaml-cpp tags a plain scalar "?" and a quoted one "!", so `5` is plain and `"5"` is not.
  // AsDuration depends on the difference.
  bool IsPlainScalar() const { return node && node->IsScalar() && node->Tag() == "?"; }
};

using Setter = std::function<errors::Error(Config&, const RawValue&, const std::string& key)>;
// A field's value as the effective configuration shows it: a YAML scalar or
// flow sequence.
using Shower = std::function<std::string(const Config&)>;

// How a key reads its value into the record and shows it again.
struct Field {
  // Changes the record only for its own key and returns an error that names that key.
  Setter set;
  Shower show;
};

errors::Error DecodeError(const std::string& key, std::string_view why) {
  return errors::Errorf("error decoding '{}': {}", key, why);
}

// Text as a double-quoted YAML scalar, with YAML's escapes.
std::string Quoted(std::string_view text) {
  // Works byte by byte. The unsigned type matters: the bytes of a UTF-8 character are 0x80 and
  // above and would be negative as signed chars, so they would be escaped as control characters
  // instead of passing through unchanged.
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Control characters without a short escape, for example byte 1 as \x01.
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// The common first step of the readers below. A null in the file reads as empty text, so
// `project:` with no value sets the field to empty rather than leaving its default. A list is
// refused.
errors::Result<std::string> AsText(const RawValue& v, const std::string& key) {
  if (!v.node) return v.text;
  if (v.node->IsNull()) return std::string();
  if (v.node->IsScalar()) return v.node->Scalar();
  return DecodeError(key, "expected a text value");
}

// Tries three readings in turn: decimal digits, the words true and false as 1 and 0, then a
// floating-point text whose fraction is dropped. So "1e3" gives 1000 and "2.9" gives 2.
errors::Result<int64_t> AsInt(const RawValue& v, const std::string& key, int64_t min, int64_t max) {
  if (v.IsNull()) return int64_t{0};
  ASSIGN_OR_RETURN(std::string s, AsText(v, key));
  if (s.empty()) return int64_t{0};
  int64_t out = 0;
  std::string_view digits = s;
  // std::from_chars accepts a minus sign but no plus sign, so a leading plus is removed first.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // The whole text must be used up: "12abc" stops at the "a", and since strtod stops there too it
  // is refused below.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    if (s == "true" || s == "false") {
      out = s == "true" ? 1 : 0;
    } else {
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // 9.2e18 lies just under 2^63 (about 9.223e18), so the cast below cannot overflow, which
      // would be undefined. It also refuses digits too long for int64_t, which reach this point
      // because from_chars reports them as out of range.
      if (end == s.c_str() || *end != '\0' || !std::isfinite(d) || d < -9.2e18 || d > 9.2e18) {
        return DecodeError(key, fmt::format("cannot parse \"{}\" as an integer", s));
      }
      out = static_cast<int64_t>(d);
    }
  }
  if (out < min || out > max) return DecodeError(key, fmt::format("{} is out of range ({} to {})", s, min, max));
  return out;
}

// Only an unquoted number in the file is taken as nanoseconds. Flags, environment variables,
// quoted text and plain text such as `30s` go to ParseDuration.
errors::Result<std::chrono::nanoseconds> AsDuration(const RawValue& v, const std::string& key) {
  if (v.IsNull()) return std::chrono::nanoseconds(0);
  ASSIGN_OR_RETURN(std::string s, AsText(v, key));
  if (v.IsPlainScalar() && !s.empty()) {
    // A bare number in the file counts as nanoseconds; a fractional one
    // (1.5, 1e9) loses its fraction.
    int64_t n = 0;
    // Whole numbers are read exactly; a double would lose the last digits of large ones. Only what
    // is left over, such as 1e9, goes through strtod: that one is 1 s.
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && ptr == s.data() + s.size()) return std::chrono::nanoseconds(n);
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (end == s.c_str() + s.size() && std::isfinite(d) && d > -9.2e18 && d < 9.2e18) {
      return std::chrono::nanoseconds(static_cast<int64_t>(d));
    }
  }
  auto d = ParseDuration(s);
  // ParseDuration does not know which key it reads for, so the key is added to its error here.
  if (!d.ok()) return DecodeError(key, d.error().message());
  return *d;
}

// Accepts exactly these spellings. Others, "yes", "on" and empty text included, are errors, so a
// null in the file fails as well.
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

// Takes a YAML sequence, or one text split at commas, which is how a flag or an environment
// variable gives a list. Spaces are kept and empty parts count: "a,b" gives two entries, "a,"
// gives "a" and an empty one.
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
  // Without this the loop below would turn empty text into a list with one empty entry.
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

// One entry of a broker list: "host" or "host:port" with a port from 1 to
// 65535 ("[v6]:port" for an IPv6 address).
errors::Error CheckBroker(const std::string& broker, const std::string& key) {
  // Checks the form only; whether the host can be found is left to UnresolvedHosts.
  if (broker.empty()) return DecodeError(key, "an empty broker address");
  // The last colon is the only one that can start a port, since an IPv6 address has colons of its
  // own.
  const size_t colon = broker.rfind(':');
  // Three forms have no port: no colon at all ("kafka"), a bracket closing after the last colon
  // ("[::1]"), and several colons without brackets ("fe80::1"). In "[::1]:9092" the last colon
  // follows the bracket, so 9092 is checked.
  if (colon == std::string::npos || broker.find(']', colon) != std::string::npos ||
      (broker.front() != '[' && broker.find(':') != colon)) {
    return errors::Error();  // no port: the client's default
  }
  const std::string port = broker.substr(colon + 1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // "kafka:" fails here too, because from_chars finds no digits in an empty port.
  if (ec != std::errc() || ptr != port.data() + port.size() || n < 1 || n > 65535) {
    return DecodeError(key, fmt::format("the port of \"{}\" is not a number from 1 to 65535", broker));
  }
  // Reached by ":9092", whose port is fine but which has nothing in front of it.
  if (colon == 0) return DecodeError(key, fmt::format("\"{}\" names no host", broker));
  return errors::Error();
}

// `field` is a generic lambda that returns a reference to the member. Called with a Config& it
// gives the place to write, with a const Config& the value to show, so one accessor serves both
// directions.
template <class F>
Field Text(F field) {
  return {[field](Config& c, const RawValue& v, const std::string& key) -> errors::Error {
            ASSIGN_OR_RETURN(field(c), AsText(v, key));
            return errors::Error();
          },
          [field](const Config& c) { return Quoted(field(c)); }};
}

// A field whose value is never shown: the broker passwords.
Field Secret(Field field) {
  // Replaces only the showing half; reading stays as it was. The mask has a fixed length, so
  // neither the length of the password nor whether one is set can be seen.
  field.show = [](const Config&) { return Quoted("******"); };
  return field;
}

// For unsigned types the minimum is 0, so a negative number is refused before the cast to T could
// turn it into a huge one.
template <class T>
constexpr int64_t kIntMin = std::is_signed_v<T> ? static_cast<int64_t>(std::numeric_limits<T>::min()) : 0;
// Values pass through int64_t, so an 8-byte type is limited to that type's maximum even when
// unsigned: a uint64_t key takes at most 9223372036854775807. For uint32_t the limit is
// 4294967295.
template <class T>
constexpr int64_t kIntMax =
    sizeof(T) >= 8 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(std::numeric_limits<T>::max());

// An integer field; values outside [min, max] (by default the type's range)
// fail with "... is out of range (min to max)".
template <class T, class F>
Field Int(F field, int64_t min = kIntMin<T>, int64_t max = kIntMax<T>) {
  // The bounds travel with the lambda because the table outlives this call. AsInt applies them
  // first, so with bounds inside T's range the cast keeps the value.
  return {[field, min, max](Config& c, const RawValue& v, const std::string& key) -> errors::Error {
            ASSIGN_OR_RETURN(int64_t n, AsInt(v, key, min, max));
            field(c) = static_cast<T>(n);
            return errors::Error();
          },
          [field](const Config& c) { return fmt::format("{}", field(c)); }};
}

// A port a connection goes to.
constexpr int64_t kMinPort = 1;
// Listening ports do not use kMinPort: coap.port and coap.dtls.port start at 0.
constexpr int64_t kMaxPort = 65535;

// A bare number in the file is read as nanoseconds, but the value is always shown with
// FormatDuration, so `1000000000` does not come back as it was written.
template <class F>
Field Duration(F field) {
  return {[field](Config& c, const RawValue& v, const std::string& key) -> errors::Error {
            ASSIGN_OR_RETURN(field(c), AsDuration(v, key));
            return errors::Error();
          },
          [field](const Config& c) { return FormatDuration(field(c)); }};
}

template <class F>
Field Bool(F field) {
  return {[field](Config& c, const RawValue& v, const std::string& key) -> errors::Error {
            ASSIGN_OR_RETURN(field(c), AsBool(v, key));
            return errors::Error();
          },
          [field](const Config& c) { return std::string(field(c) ? "true" : "false"); }};
}

// Every configuration key and the field it fills. A key no source gives
// leaves its field at the default the record declares. `defaulted` keys
// have a default of their own: the environment counts for them even where
// neither the file nor a flag names them (as for keys the file names);
// the others (ids, names, optional broker settings) are read from the
// environment only then.
struct Key {
  // Compared without regard to case with the names in the file and of the flags, and upper-cased
  // to name the environment variable. The dots stay: "mq.mqtt.host" is read from MQ.MQTT.HOST.
  const char* path;
  bool defaulted;
  Field field;
};

// Built on the first call and never freed, so references into it stay valid until the process
// ends. The order counts: it is the order of EffectiveConfigText, it settles ties in ClosestKey
// and it decides which of several bad values is reported.
const std::vector<Key>& Keys() {
  static const auto* const keys = new std::vector<Key>{
      {"serviceId", false, Text([](auto& c) -> auto& { return c.ServiceID; })},
      {"groupId", false,
       {[](Config& c, const RawValue& v, const std::string& key) -> errors::Error {
          // The group id sits behind Set and Get instead of being a plain member, so Text, which
          // needs a reference to assign to, cannot be used.
          ASSIGN_OR_RETURN(std::string s, AsText(v, key));
          c.GroupID.Set(std::move(s));
          return errors::Error();
        },
        [](const Config& c) { return Quoted(c.GroupID.Get()); }}},
      {"project", false, Text([](auto& c) -> auto& { return c.Project; })},
      {"driver.id", false, Text([](auto& c) -> auto& { return c.Driver.ID; })},
      {"driver.name", false, Text([](auto& c) -> auto& { return c.Driver.Name; })},
      {"driverGrpc.host", true, Text([](auto& c) -> auto& { return c.DriverGrpc.Host; })},
      {"driverGrpc.port", true, Int<int64_t>([](auto& c) -> auto& { return c.DriverGrpc.Port; }, kMinPort, kMaxPort)},
      {"driverGrpc.health.requestTime", true,
       Duration([](auto& c) -> auto& { return c.DriverGrpc.Health.RequestTime; })},
      {"driverGrpc.health.retry", true, Int<int64_t>([](auto& c) -> auto& { return c.DriverGrpc.Health.Retry; })},
      {"driverGrpc.waitTime", true, Duration([](auto& c) -> auto& { return c.DriverGrpc.WaitTime; })},
      {"driverGrpc.timeout", true, Duration([](auto& c) -> auto& { return c.DriverGrpc.Timeout; })},
      {"log.level", true, Int<uint32_t>([](auto& c) -> auto& { return c.Log.Level; })},
      {"log.format", true, Text([](auto& c) -> auto& { return c.Log.Format; })},
      {"log.output", true, Text([](auto& c) -> auto& { return c.Log.Output; })},
      {"log.outputFile", false, Text([](auto& c) -> auto& { return c.Log.OutputFile; })},
      {"log.maxAge", true, Int<int64_t>([](auto& c) -> auto& { return c.Log.MaxAge; })},
      {"log.rotationTime", true, Int<int64_t>([](auto& c) -> auto& { return c.Log.RotationTime; })},
      {"log.rotationSize", true, Int<int64_t>([](auto& c) -> auto& { return c.Log.RotationSize; })},
      {"log.rotationCount", true, Int<uint64_t>([](auto& c) -> auto& { return c.Log.RotationCount; })},
      {"log.syslog.serviceName", false, Text([](auto& c) -> auto& { return c.Log.syslog.ServiceName; })},
      {"log.syslog.projectId", false, Text([](auto& c) -> auto& { return c.Log.syslog.ProjectId; })},
      {"mq.type", true,
       {[](Config& c, const RawValue& v, const std::string& key) -> errors::Error {
          ASSIGN_OR_RETURN(std::string s, AsText(v, key));
          // Only the check ignores case. The value is stored as it was spelt, so code that
          // compares it has to lower it again, as UnresolvedHosts does.
          const std::string type = text::AsciiLower(s);
          if (type != "mqtt" && type != "rabbit" && type != "kafka") {
            return DecodeError(key, fmt::format("\"{}\" is not mqtt, rabbit or kafka", s));
          }
          c.MQ.Type = std::move(s);
          return errors::Error();
        },
        [](const Config& c) { return Quoted(c.MQ.Type); }}},
      {"mq.timeout", true, Duration([](auto& c) -> auto& { return c.MQ.Timeout; })},
      {"mq.mqtt.host", true, Text([](auto& c) -> auto& { return c.MQ.MQTT.Host; })},
      {"mq.mqtt.port", true, Int<int64_t>([](auto& c) -> auto& { return c.MQ.MQTT.Port; }, kMinPort, kMaxPort)},
      {"mq.mqtt.username", true, Text([](auto& c) -> auto& { return c.MQ.MQTT.Username; })},
      {"mq.mqtt.password", true, Secret(Text([](auto& c) -> auto& { return c.MQ.MQTT.Password; }))},
      {"mq.mqtt.keepAlive", true, Int<uint64_t>([](auto& c) -> auto& { return c.MQ.MQTT.KeepAlive; })},
      {"mq.mqtt.connectTimeout", true, Int<uint64_t>([](auto& c) -> auto& { return c.MQ.MQTT.ConnectTimeout; })},
      {"mq.mqtt.protocolVersion", true, Int<uint64_t>([](auto& c) -> auto& { return c.MQ.MQTT.ProtocolVersion; })},
      {"mq.mqtt.maxBufferedMessages", true,
       Int<uint64_t>([](auto& c) -> auto& { return c.MQ.MQTT.MaxBufferedMessages; })},
      {"mq.mqtt.qos", true,
       {[](Config& c, const RawValue& v, const std::string& key) -> errors::Error {
          // Read with the widest range so that a number such as -1 or 7 gets the QoS message below
          // instead of a general one about the range.
          auto n = AsInt(v, key, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
          if (!n.ok()) return n.error();
          // The backend publishes at QoS 0 or 1 only; QoS 2 would cost two
          // more round trips per message for a guarantee no caller needs.
          if (*n != 0 && *n != 1) return DecodeError(key, fmt::format("QoS {} is not 0 or 1", *n));
          c.MQ.MQTT.Qos = static_cast<uint64_t>(*n);
          return errors::Error();
        },
        [](const Config& c) { return fmt::format("{}", c.MQ.MQTT.Qos); }}},
      {"mq.rabbit.host", true, Text([](auto& c) -> auto& { return c.MQ.Rabbit.Host; })},
      {"mq.rabbit.port", true, Int<int64_t>([](auto& c) -> auto& { return c.MQ.Rabbit.Port; }, kMinPort, kMaxPort)},
      {"mq.rabbit.username", true, Text([](auto& c) -> auto& { return c.MQ.Rabbit.Username; })},
      {"mq.rabbit.password", true, Secret(Text([](auto& c) -> auto& { return c.MQ.Rabbit.Password; }))},
      {"mq.rabbit.vHost", false, Text([](auto& c) -> auto& { return c.MQ.Rabbit.VHost; })},
      {"mq.rabbit.exchange", false, Text([](auto& c) -> auto& { return c.MQ.Rabbit.Exchange; })},
      {"mq.rabbit.queue", false, Text([](auto& c) -> auto& { return c.MQ.Rabbit.Queue; })},
      {"mq.rabbit.confirm", true, Bool([](auto& c) -> auto& { return c.MQ.Rabbit.Confirm; })},
      {"mq.kafka.brokers", true,
       {[](Config& c, const RawValue& v, const std::string& key) -> errors::Error {
          ASSIGN_OR_RETURN(std::vector<std::string> brokers, AsList(v, key));
          // Every entry is checked before the list is stored, so one bad address leaves the field
          // as it was.
          for (const std::string& broker : brokers) RETURN_IF_ERROR(CheckBroker(broker, key));
          c.MQ.Kafka.Brokers = std::move(brokers);
          return errors::Error();
        },
        [](const Config& c) {
          std::vector<std::string> quoted;
          for (const std::string& broker : c.MQ.Kafka.Brokers) quoted.push_back(Quoted(broker));
          return fmt::format("[{}]", fmt::join(quoted, ", "));
        }}},
      {"mq.kafka.version", false, Text([](auto& c) -> auto& { return c.MQ.Kafka.Version; })},
      {"mq.kafka.groupID", false, Text([](auto& c) -> auto& { return c.MQ.Kafka.GroupID; })},
      {"mq.kafka.clientID", false, Text([](auto& c) -> auto& { return c.MQ.Kafka.ClientID; })},
      {"mq.kafka.maxOpenRequests", true, Int<int64_t>([](auto& c) -> auto& { return c.MQ.Kafka.MaxOpenRequests; })},
      {"mq.kafka.balancer", false, Text([](auto& c) -> auto& { return c.MQ.Kafka.Balancer; })},
      {"mq.kafka.partition", false,
       {[](Config& c, const RawValue& v, const std::string& key) -> errors::Error {
          // Null must leave the optional unset. AsInt would read it as 0, which is a partition of
          // its own.
          if (v.IsNull()) return errors::Error();
          ASSIGN_OR_RETURN(int64_t n, AsInt(v, key, std::numeric_limits<int32_t>::min(),
                                            std::numeric_limits<int32_t>::max()));
          c.MQ.Kafka.Partition = static_cast<int32_t>(n);
          return errors::Error();
        },
        [](const Config& c) {
          // Unset shows as null, which the setter above reads back as unset.
          return c.MQ.Kafka.Partition ? fmt::format("{}", *c.MQ.Kafka.Partition) : std::string("null");
        }}},
      {"mq.kafka.autoCommit", false,
       {[](Config& c, const RawValue& v, const std::string& key) -> errors::Error {
          // Null means "not set" here; AsBool would refuse it.
          if (v.IsNull()) return errors::Error();
          ASSIGN_OR_RETURN(bool b, AsBool(v, key));
          c.MQ.Kafka.AutoCommit = b;
          return errors::Error();
        },
        [](const Config& c) {
          return std::string(!c.MQ.Kafka.AutoCommit ? "null" : *c.MQ.Kafka.AutoCommit ? "true" : "false");
        }}},
      {"script.timeout", true, Duration([](auto& c) -> auto& { return c.Script.Timeout; })},
      {"script.startTimeout", true,
       Duration([](auto& c) -> auto& { return c.Script.StartTimeout; })},
      {"script.moduleFolders", true,
       {[](Config& c, const RawValue& v, const std::string& key) -> errors::Error {
          ASSIGN_OR_RETURN(c.Script.ModuleFolders, AsList(v, key));
          return errors::Error();
        },
        [](const Config& c) {
          std::vector<std::string> quoted;
          for (const std::string& folder : c.Script.ModuleFolders) quoted.push_back(Quoted(folder));
          return fmt::format("[{}]", fmt::join(quoted, ", "));
        }}},
      {"coap.port", true, Int<int64_t>([](auto& c) -> auto& { return c.Coap.Port; }, 0, 65535)},
      // 0: one thread per CPU, at most mycoap's default (see OptionsFrom).
      {"coap.handlerThreads", true, Int<int64_t>([](auto& c) -> auto& { return c.Coap.HandlerThreads; }, 0, 1024)},
      // Read by nothing since the socket's buffer bounds the waiting
      // datagrams; still accepted so that older configurations load, with
      // the range it always had.
      {"coap.queueLength", true, Int<uint64_t>([](auto& c) -> auto& { return c.Coap.QueueLength; }, 1)},
      {"coap.receiveBuffer", true,
       Int<uint64_t>([](auto& c) -> auto& { return c.Coap.ReceiveBuffer; }, 0, int64_t{1} << 30)},
      {"coap.exchangeEntries", true, Int<uint64_t>([](auto& c) -> auto& { return c.Coap.ExchangeEntries; })},
      {"coap.exchangeBytes", true, Int<uint64_t>([](auto& c) -> auto& { return c.Coap.ExchangeBytes; })},
      {"coap.maxBodySize", true,
       Int<uint64_t>([](auto& c) -> auto& { return c.Coap.MaxBodySize; }, 16, int64_t{1} << 30)},
      {"coap.plainUdp", true, Bool([](auto& c) -> auto& { return c.Coap.PlainUdp; })},
      {"coap.dtls.enabled", true, Bool([](auto& c) -> auto& { return c.Coap.Dtls.Enabled; })},
      {"coap.dtls.port", true, Int<int64_t>([](auto& c) -> auto& { return c.Coap.Dtls.Port; }, 0, 65535)},
      {"coap.dtls.pskFile", true, Text([](auto& c) -> auto& { return c.Coap.Dtls.PskFile; })},
      {"coap.dtls.maxSessions", true,
       Int<uint64_t>([](auto& c) -> auto& { return c.Coap.Dtls.MaxSessions; }, 1, 10000000)},
      {"coap.dtls.idleTimeout", true,
       {[](Config& c, const RawValue& v, const std::string& key) -> errors::Error {
          // Needs a check of its own, since Duration has no bounds. It catches a bare number as
          // well: `idleTimeout: 600` means 600 ns and is refused.
          ASSIGN_OR_RETURN(std::chrono::nanoseconds d, AsDuration(v, key));
          // Sessions are timed in whole seconds.
          if (d < std::chrono::seconds(1)) {
            return DecodeError(key, fmt::format("{} is out of range", FormatDuration(d)));
          }
          c.Coap.Dtls.IdleTimeout = d;
          return errors::Error();
        },
        [](const Config& c) { return FormatDuration(c.Coap.Dtls.IdleTimeout); }}},
      {"coap.dtls.maxHandshakes", true,
       Int<uint64_t>([](auto& c) -> auto& { return c.Coap.Dtls.MaxHandshakes; }, 1, 1000000)},
      {"metrics.listen", true, Text([](auto& c) -> auto& { return c.Metrics.Listen; })},
  };
  return *keys;
}

// One leaf of the file's maps: its value and its path as the file spells it.
struct FileEntry {
  YAML::Node node;
  // Kept for the warning about an unknown key, so that users find the name as they wrote it.
  std::string path;
};

// Lower-cased dotted path -> entry, for every leaf of the file's maps.
using FileEntries = std::map<std::string, FileEntry>;

// Goes down the nested maps and carries the path in two forms: `MQ: {Mqtt: {Host: x}}` is stored
// under "mq.mqtt.host" with "MQ.Mqtt.Host" as its spelling. Since names are joined with dots, a
// top-level `mq.mqtt.host: x` ends up at the same path.
void Flatten(const YAML::Node& node, const std::string& prefix, const std::string& spelt, FileEntries& out) {
  for (const auto& item : node) {
    // A map or list used as a key has no name to build a path from.
    if (!item.first.IsScalar()) continue;
    const std::string& name = item.first.Scalar();
    std::string path = prefix.empty() ? text::AsciiLower(name) : prefix + "." + text::AsciiLower(name);
    std::string as_spelt = spelt.empty() ? name : spelt + "." + name;
    // An empty map adds nothing. A section with no value at all is null, not a map, and is stored
    // as a leaf; LoadConfig sorts that case out with IsSection.
    if (item.second.IsMap()) {
      Flatten(item.second, path, as_spelt, out);
    } else {
      // Names that differ only in case share a path, and the one visited last replaces the other.
      out[path] = FileEntry{item.second, std::move(as_spelt)};
    }
  }
}

// The edit distance between two texts (insertions, deletions, substitutions
// and swaps of neighbours each count one).
size_t EditDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of `a` and the first j of `b`. Row and
  // column 0 stand for an empty text, where each character costs one insertion or deletion.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbours swapped cost one step from the state before both: "prot" against "port"
      // gives 1, where substitutions alone would give 2. The bounds keep i - 2 and j - 2 from
      // going below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The known key closest to `lower` (a lower-cased path), in its own
// spelling; the first in table order among equals.
const char* ClosestKey(const std::string& lower) {
  // Null only until the first key has been looked at; the table is never empty, so callers get a
  // name.
  const char* best = nullptr;
  size_t best_distance = 0;
  for (const Key& key : Keys()) {
    size_t distance = EditDistance(lower, text::AsciiLower(key.path));
    // Strictly less, which is what keeps the earlier key when two are equally close.
    if (best == nullptr || distance < best_distance) {
      best = key.path;
      best_distance = distance;
    }
  }
  return best;
}

// Whether `lower` names a section of keys ("mq.mqtt") rather than a key.
bool IsSection(const std::string& lower) {
  for (const Key& key : Keys()) {
    // The added dot makes the match end at a whole name: "mq.mqtt" is a section, while "mq.mq" is
    // not, and neither is a complete key such as "mq.type".
    if (text::AsciiLower(key.path).starts_with(lower + ".")) return true;
  }
  return false;
}

// Durations that set how long the process waits before it tries again, or
// how long it gives a request: below the floor they are surely a slip (a
// bare number in the file counts as nanoseconds, so `waitTime: 5` means
// 5 ns) and would make the link retry in a busy loop.
constexpr std::chrono::milliseconds kMinWait{100};

// `field` returns a reference so that LoadConfig can both compare the value and raise it in place.
struct Floor {
  const char* key;
  std::chrono::nanoseconds& (*field)(Config&);
};

// The names appear in the warnings and have to be kept equal to the paths in Keys(). The lambdas
// capture nothing, which is what lets them convert to plain function pointers.
constexpr Floor kFloors[] = {
    {"driverGrpc.health.requestTime", [](Config& c) -> auto& { return c.DriverGrpc.Health.RequestTime; }},
    {"driverGrpc.waitTime", [](Config& c) -> auto& { return c.DriverGrpc.WaitTime; }},
    {"driverGrpc.timeout", [](Config& c) -> auto& { return c.DriverGrpc.Timeout; }},
    {"mq.timeout", [](Config& c) -> auto& { return c.MQ.Timeout; }},
};

// Replaces $NAME and ${NAME} by the variable's value, or by nothing if it is unset. Values are
// inserted as they are: a `$` inside one is not expanded again.
std::string ExpandEnv(const std::string& s, const EnvLookup& env) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A `$` as the last character has no name after it and stays as text.
    if (s[i] != '$' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    std::string name;
    if (s[i + 1] == '{') {
      size_t close = s.find('}', i + 2);
      // Without a closing brace the `$` is kept and the loop goes on with the brace as ordinary
      // text.
      if (close == std::string::npos) {
        out.push_back(s[i]);
        continue;
      }
      name = s.substr(i + 2, close - i - 2);
      // Left on the closing brace; the loop's increment then moves past it.
      i = close;
    } else {
      size_t j = i + 1;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      name = s.substr(i + 1, j - i - 1);
      // Left on the last character of the name, so that "$HOME/etc" goes on at the slash.
      i = j - 1;
    }
    if (auto v = env(name)) out += *v;
  }
  return out;
}

// Tried in this order, so config.json wins over config.yaml in the same directory. The extension
// only helps to find the file; ReadConfigFile parses each of them as YAML.
constexpr const char* kExtensions[] = {"json", "toml", "yaml", "yml", "properties", "props",
                                       "prop", "hcl", "tfvars", "dotenv", "env", "ini"};

errors::Result<fs::path> FindConfigFile(const std::string& dir_text) {
  std::error_code ec;
  // Made absolute so that the "Not Found" message shows where the search took place; if that
  // fails, the text is used as given.
  fs::path dir = fs::absolute(fs::path(dir_text), ec);
  if (ec) dir = fs::path(dir_text);
  for (const char* ext : kExtensions) {
    fs::path candidate = dir / (std::string("config.") + ext);
    // With an error code given, a path that cannot be examined counts as absent instead of
    // throwing, and the search goes on.
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  // A file without an extension is the last resort.
  if (fs::is_regular_file(dir / "config", ec)) return dir / "config";
  return errors::Errorf("Config File \"config\" Not Found in \"[{}]\"", dir.lexically_normal().string());
}

errors::Result<FileEntries> ReadConfigFile(const fs::path& path) {
  FileEntries flat;
  // yaml-cpp reports errors by throwing, and this is where they become results. BadFile, for a
  // file that cannot be opened, derives from std::exception and so has to be caught first.
  try {
    YAML::Node root = YAML::LoadFile(path.string());
    // A file that is empty or holds only comments is valid; it just gives no values.
    if (root.IsNull()) return flat;
    if (!root.IsMap()) return errors::New("While parsing config: the top level is not a map of keys");
    Flatten(root, "", "", flat);
  } catch (const YAML::BadFile& e) {
    return errors::Errorf("open {}: {}", path.string(), e.what());
  } catch (const std::exception& e) {
    return errors::Errorf("While parsing config: {}", e.what());
  }
  return flat;
}

}  // namespace

// A variable that is set but empty comes back as empty text, not as absent; LoadConfig decides
// what that means.
EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied, because a later change to the environment may invalidate the pointer getenv
    // returned.
    return std::string(v);
  };
}

// Returns either a complete record or the first failure, never a partly filled record. Things that
// can be worked around, such as unknown keys or waits that are too short, only add to `warnings`.
std::variant<Config, StartupFailure> LoadConfig(const std::string& program, const std::vector<std::string>& args,
                                                const EnvLookup& env, std::vector<std::string>* warnings) {
  std::vector<std::string> ignored;
  // Callers may pass null; the warnings then go to a local list, so the code below need not test
  // for it.
  if (warnings == nullptr) warnings = &ignored;
  auto flags = ParseFlags(args);
  if (!flags.ok()) {
    // A request for help arrives as an error of ParseFlags with this text. It gets the usage
    // alone, a real mistake gets its message in front.
    std::string text = flags.error().message() == "flag: help requested"
                           ? FlagUsage(program)
                           : flags.error().message() + "\n" + FlagUsage(program);
    return StartupFailure{2, false, text};
  }
  std::string config_dir = "./etc/";
  if (auto it = flags->find("config"); it != flags->end()) config_dir = it->second;
  // Expanded after the flag has been applied, so both the default and a given directory may
  // contain variables.
  config_dir = ExpandEnv(config_dir, env);

  auto path = FindConfigFile(config_dir);
  if (!path.ok()) return StartupFailure{1, true, "读取配置错误, " + path.error().message()};
  auto file = ReadConfigFile(*path);
  if (!file.ok()) return StartupFailure{1, true, "读取配置错误, " + file.error().message()};

  // A misspelt key would otherwise leave its default in place without a word. It does not stop the
  // start.
  for (const auto& [lower, entry] : *file) {
    bool known = false;
    for (const Key& key : Keys()) known = known || text::AsciiLower(key.path) == lower;
    if (known) continue;
    // An emptied section (`log:` with its keys commented out) is no slip.
    if (entry.node.IsNull() && IsSection(lower)) continue;
    warnings->push_back(fmt::format("unknown configuration key \"{}\" in {} is ignored; the closest known key is \"{}\"",
                                    entry.path, path->lexically_normal().string(), ClosestKey(lower)));
  }

  // Starts out with the defaults, which the loop below overwrites only for keys that some source
  // gives.
  Config cfg;
  for (const Key& key : Keys()) {
    const std::string lower = text::AsciiLower(key.path);
    const FlagDef* flag = nullptr;
    for (const auto& f : kFlags) {
      if (text::AsciiLower(f.name) == lower) flag = &f;
    }
    auto file_it = file->find(lower);
    bool in_file = file_it != file->end();
    std::optional<RawValue> value;
    // The flag is looked at first: once `value` is set, the environment and the file are passed
    // over.
    if (flag != nullptr) {
      if (auto given = flags->find(flag->name); given != flags->end()) value = RawValue{given->second, {}};
    }
    // Example: log.outputFile is not `defaulted`, so unless a flag exists for it, LOG.OUTPUTFILE
    // counts only when the file names the key. log.level is, so LOG.LEVEL always counts.
    if (!value && (flag != nullptr || in_file || key.defaulted)) {
      // An empty variable counts as not given, so it cannot blank out a value from the file.
      if (auto e = env(text::AsciiUpper(key.path)); e && !e->empty()) value = RawValue{*e, {}};
    }
    // The node goes along, so the readers can tell null, lists and unquoted numbers apart; the
    // text part stays empty.
    if (!value && in_file) value = RawValue{"", file_it->second.node};
    if (!value) continue;  // the record's default stands
    if (auto err = key.field.set(cfg, *value, key.path); !err.ok()) {
      return StartupFailure{1, true, "配置解析错误:  " + err.message()};
    }
  }
  // Runs after all sources have been applied, so it covers a value wherever it came from.
  // `waitTime: 5` is read as 5 ns and becomes 100 ms.
  for (const Floor& floor : kFloors) {
    std::chrono::nanoseconds& value = floor.field(cfg);
    if (value >= kMinWait) continue;
    // Built before the value is raised, since `value` refers to the field itself and the message
    // shows the old one.
    warnings->push_back(fmt::format("{} of {} is below {} and was raised to {}", floor.key, FormatDuration(value),
                                    FormatDuration(kMinWait), FormatDuration(kMinWait)));
    value = kMinWait;
  }
  // Involves two keys that may come from different sources, so no single setter could check it.
  if (!cfg.Coap.PlainUdp && !cfg.Coap.Dtls.Enabled) {
    return StartupFailure{1, true,
                          "配置解析错误:  " + DecodeError("coap.plainUdp", "plain UDP and DTLS (coap.dtls.enabled) "
                                                                          "cannot both be off")
                                                    .message()};
  }
  return cfg;
}

// Changes the record as well as checking it: the two syslog names are derived from the ids and
// replace whatever was loaded for log.syslog. Project p1, service s1 and driver driver-coap give
// "p1-s1-driver-coap". When a check fails, nothing is changed.
errors::Error CheckIdentity(Config& cfg) {
  if (cfg.ServiceID.empty()) return errors::New("服务id不能为空");
  if (cfg.Driver.ID.empty() || cfg.Driver.Name.empty()) return errors::New("驱动id或name不能为空");
  cfg.Log.syslog.ProjectId = cfg.Project;
  cfg.Log.syslog.ServiceName = fmt::format("{}-{}-{}", cfg.Project, cfg.ServiceID, cfg.Driver.ID);
  return errors::Error();
}

// One line with a fixed selection of fields and both broker passwords masked. It does not follow
// the key table, so a new key appears here only if it is added by hand, in the format and in the
// arguments at the same position. Doubled braces print as single ones.
std::string MaskedConfigText(const Config& c) {
  constexpr const char* kMask = "******";
  auto d = [](std::chrono::nanoseconds v) { return FormatDuration(v); };
  std::string brokers = fmt::format("[{}]", fmt::join(c.MQ.Kafka.Brokers, " "));
  // An unset optional prints as <nil> here, unlike the null of EffectiveConfigText.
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

// One "key: value" line for each entry of the table, so a new key appears by itself. The lines are
// YAML with dotted names, which Flatten accepts; the passwords, however, show only the mask.
std::string EffectiveConfigText(const Config& cfg) {
  std::string out;
  for (const Key& key : Keys()) out += fmt::format("{}: {}\n", key.path, key.field.show(cfg));
  return out;
}

// Returns one line for each host that is empty or cannot be found; an empty list means that all
// resolved. Only the driver service and the broker type in use are looked up. The lookups run one
// after another and may block while the resolver waits.
std::vector<std::string> UnresolvedHosts(const Config& cfg) {
  struct Host {
    std::string key;
    std::string host;
  };
  std::vector<Host> hosts{{"driverGrpc.host", cfg.DriverGrpc.Host}};
  // The type is stored as the user spelt it, so "MQTT" has to be lowered before the comparison.
  const std::string type = text::AsciiLower(cfg.MQ.Type);
  if (type == "mqtt") hosts.push_back({"mq.mqtt.host", cfg.MQ.MQTT.Host});
  if (type == "rabbit") hosts.push_back({"mq.rabbit.host", cfg.MQ.Rabbit.Host});
  if (type == "kafka") {
    for (const std::string& broker : cfg.MQ.Kafka.Brokers) {
      std::string host = broker;
      if (host.starts_with('[')) {
        // Takes what stands between the brackets: "[::1]:9092" gives "::1". Without a closing
        // bracket everything after the first character is used.
        host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
      } else if (host.find(':') == host.rfind(':') && host.find(':') != std::string::npos) {
        // Exactly one colon means "host:port", so "kafka:9092" is cut to "kafka". With several
        // colons the text is a bare IPv6 address and is kept whole.
        host.resize(host.find(':'));
      }
      hosts.push_back({"mq.kafka.brokers", std::move(host)});
    }
  }
  std::vector<std::string> out;
  for (const Host& h : hosts) {
    // Reported here in plain words, so the resolver is never asked about an empty name.
    if (h.host.empty()) {
      out.push_back(fmt::format("{} is empty: no host to connect to", h.key));
      continue;
    }
    addrinfo hints{};
    // Either an IPv4 or an IPv6 address is enough. Naming one socket type keeps the resolver from
    // listing each address once per type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(h.host.c_str(), nullptr, &hints, &found);
    // The list belongs to the caller and has to be freed; the addresses are not used, only whether
    // the lookup worked.
    if (found != nullptr) freeaddrinfo(found);
    if (rc == 0) continue;
    // EAI_SYSTEM says only that a system call failed, and the reason is then in errno; the other
    // codes have texts of their own.
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    out.push_back(fmt::format("{} \"{}\" does not resolve: {}", h.key, h.host, why));
  }
  return out;
}

}  // namespace driver
