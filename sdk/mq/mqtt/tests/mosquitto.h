#ifndef SDK_MQ_MQTT_TESTS_MOSQUITTO_H_
#define SDK_MQ_MQTT_TESTS_MOSQUITTO_H_

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "sdk/config/mq_config.h"
#include "sdk/errors/result.h"
#include "sdk/mq/tests/support/unique_name.h"  // UniqueName, for topics on a shared broker

namespace mq::testing {

// The broker started by the test script, from DRIVER_TEST_MQTT_HOST, _PORT,
// _USER and _PASSWORD; nothing when they are not set.
std::optional<MQTTConfig> SharedBroker();

// A private Mosquitto for tests that stop, freeze and restart the broker:
// loopback only, a password file, its own directory and log. The first Start
// picks a free port (another one if the broker finds it taken); Start and
// Stop may then alternate and the port stays the same. Thread-compatible.
class Mosquitto {
 public:
  // Prepares the directory and password file. `extraConf` lines are appended
  // to the configuration; `verboseLog` logs every packet (tests read it),
  // otherwise only warnings and errors are logged (benchmarks). A
  // `firstPort` is the port the first Start tries before it looks for a free
  // one (for tests of this helper).
  static errors::Result<std::unique_ptr<Mosquitto>> Create(const std::string& extraConf = "",
                                                           bool verboseLog = true, int firstPort = 0);
  ~Mosquitto();

  // Starts the broker and waits (at most 20 s per attempt) until this
  // process listens on the port and accepts connections.
  errors::Error Start();
  // Stops the broker (SIGTERM, then waits for the process to end).
  void Stop();
  // SIGSTOP and SIGCONT to the broker: the kernel keeps accepting and
  // buffering for it, but it answers nothing. Freeze returns once the
  // broker has stopped. False when it is not running.
  bool Freeze();
  bool Thaw();

  // Leaves the running broker and its directory to outlive this object and
  // this process: the destructor then neither stops it nor removes dir().
  // Returns the broker's PID, -1 when it does not run; whoever detaches it
  // stops it by that PID and removes the directory.
  pid_t Detach();

  // Gives this broker's user another password, from the next Start on.
  errors::Error SetPassword(const std::string& password);

  // Connection settings for this broker's user.
  MQTTConfig Config() const;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& logPath() const { return logPath_; }
  // The broker's own directory: configuration, password file, log.
  const std::string& dir() const { return dir_; }
  // The broker's log as written so far.
  std::string ReadLog() const;

 private:
  Mosquitto() = default;
  errors::Error writeConfig() const;

  std::string extraConf_;
  bool verboseLog_ = true;
  int firstPort_ = 0;
  std::string dir_;
  std::string confPath_;
  std::string logPath_;
  std::string user_;
  std::string password_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool detached_ = false;
};

}  // namespace mq::testing

#endif  // SDK_MQ_MQTT_TESTS_MOSQUITTO_H_
