#ifndef SDK_CONFIG_CONFIG_H_
#define SDK_CONFIG_CONFIG_H_

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <absl/base/thread_annotations.h>

#include "sdk/config/coap_config.h"
#include "sdk/config/flags.h"
#include "sdk/config/grpc_config.h"
#include "sdk/config/log_config.h"
#include "sdk/config/metrics_config.h"
#include "sdk/config/mq_config.h"
#include "sdk/config/script_config.h"
#include "sdk/errors/error.h"
#include "sdk/sync/mutex.h"

namespace driver {

// A text value that one thread may replace while others read it: readers see
// the old or the new text whole. Thread-safe.
class AtomicText {
 public:
  AtomicText() = default;
  explicit AtomicText(std::string v) : value_(std::move(v)) {}
  AtomicText(const AtomicText& other) : value_(other.Get()) {}
  AtomicText& operator=(const AtomicText& other) {
    Set(other.Get());
    return *this;
  }

  std::string Get() const {
    concurrent::MutexLock lock(&mu_);
    return value_;
  }
  void Set(std::string v) {
    concurrent::MutexLock lock(&mu_);
    value_ = std::move(v);
  }

 private:
  mutable concurrent::Mutex mu_;
  std::string value_ ABSL_GUARDED_BY(mu_);
};

struct DriverInfo {
  std::string ID;
  std::string Name;
};

// The process configuration, filled from flags, environment, the YAML file
// and defaults before the entry point runs. After start-up only the group id
// changes (replaced when the platform names a group).
struct Config {
  std::string ServiceID;
  AtomicText GroupID;
  std::string Project = kDefaultProject;
  DriverInfo Driver;
  GrpcConfig DriverGrpc;
  logger::Config Log;
  mq::Config MQ;
  ScriptConfig Script;
  CoapConfig Coap;
  MetricsConfig Metrics;
};

// The process's one configuration record.
extern Config Cfg;

// A start-up failure: the process prints `text` on standard error (after a
// local date-time prefix when `date_prefix` is set) and exits with `status`.
struct StartupFailure {
  int status = 1;
  bool date_prefix = false;
  std::string text;
};

// Returns the value of an environment variable, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup ProcessEnvironment();

// Reads the configuration: flags (`args` excludes the program name), then
// environment, file and defaults, in falling precedence.
//
// A value that does not convert or lies outside its key's range (a port
// outside 1-65535, or 0-65535 for coap.port; coap.queueLength 0; an mq.type
// other than mqtt, rabbit and kafka) fails with the key named. What does
// not stop the start goes to `warnings` (when given), one line each naming
// the key: a key of the file the loader does not know, with the known key
// closest to it (keys given only in the environment are not checked), and a
// wait or deadline below 100 ms (driverGrpc.waitTime,
// driverGrpc.health.requestTime, driverGrpc.timeout, mq.timeout), which is
// raised to 100 ms.
std::variant<Config, StartupFailure> LoadConfig(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const EnvLookup& env,
                                                std::vector<std::string>* warnings = nullptr);

// Checks the identifiers and fills the log identity: the service id must be
// set ("服务id不能为空"), the driver id and name too ("驱动id或name不能为空");
// then log.syslog gets the project id and "<project>-<serviceId>-<driver.id>".
errors::Error CheckIdentity(Config& cfg);

// The whole record with field names, as logged at start-up; both broker
// passwords are masked.
std::string MaskedConfigText(const Config& cfg);

// The effective configuration, one "key: value" line per key in the key
// table's order (a YAML file the loader reads back, dotted keys and all);
// both broker passwords are masked.
std::string EffectiveConfigText(const Config& cfg);

// The hosts the process connects to (driverGrpc.host, and the broker hosts
// of mq.type) that do not resolve now, one line each naming the key and the
// host: `mq.mqtt.host "mqtt" does not resolve: <resolver's reason>`. Asks
// the system's resolver, which may take a few seconds when a name server
// does not answer.
std::vector<std::string> UnresolvedHosts(const Config& cfg);

}  // namespace driver

#endif  // SDK_CONFIG_CONFIG_H_
