#ifndef SDK_MQ_MQTT_TESTS_MOSQUITTO_H_
#define SDK_MQ_MQTT_TESTS_MOSQUITTO_H_

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "sdk/config/mq_config.h"
#include "sdk/errors/result.h"

namespace mq::testing {

// The broker started by the test script, from DRIVER_TEST_MQTT_HOST, _PORT,
// _USER and _PASSWORD; nothing when they are not set.
std::optional<MQTTConfig> SharedBroker();

// A private Mosquitto for tests that stop and restart the broker: loopback
// only, a port found by binding port 0, a password file, its own directory
// and log. Start and Stop may alternate; the port stays the same.
// Thread-compatible.
class Mosquitto {
 public:
  // Writes the configuration. `extraConf` lines are appended to it.
  static errors::Result<std::unique_ptr<Mosquitto>> Create(const std::string& extraConf = "");
  ~Mosquitto();

  // Starts the broker and waits (at most 20 s) until it accepts connections.
  errors::Error Start();
  // Stops the broker (SIGTERM, then waits for the process to end).
  void Stop();

  // Connection settings for this broker's user.
  MQTTConfig Config() const;
  int port() const { return port_; }
  const std::string& logPath() const { return logPath_; }
  // The broker's log as written so far.
  std::string ReadLog() const;

 private:
  Mosquitto() = default;

  std::string dir_;
  std::string confPath_;
  std::string logPath_;
  std::string user_;
  std::string password_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A loopback TCP port that nothing listened on a moment ago.
int FreePort();

// A text unique to this process and call, for topics on a shared broker.
std::string UniqueName(const std::string& prefix);

}  // namespace mq::testing

#endif  // SDK_MQ_MQTT_TESTS_MOSQUITTO_H_
