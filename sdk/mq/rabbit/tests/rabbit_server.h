#ifndef SDK_MQ_RABBIT_TESTS_RABBIT_SERVER_H_
#define SDK_MQ_RABBIT_TESTS_RABBIT_SERVER_H_

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/config/mq_config.h"
#include "sdk/errors/result.h"
#include "sdk/mq/tests/support/unique_name.h"  // UniqueName, for names on a shared broker

namespace mq::testing {

// The broker started by the test script, from DRIVER_TEST_RABBIT_HOST,
// _PORT, _USER, _PASSWORD and _VHOST; nothing when they are not set.
std::optional<RabbitMQConfig> SharedRabbit();

// A private RabbitMQ node for tests and benchmarks that stop and restart the
// broker or ask it about its connections and channels. Everything is its
// own: the directory (HOME, database, logs, configuration), the node name,
// the AMQP, distribution and epmd ports (all on 127.0.0.1, found free), and
// the epmd, started and stopped by PID beside the node. The node runs the
// package's own start script (not the wrapper on the PATH, which switches
// user). The first Start picks the ports (others if the node cannot bind
// them); Start and Stop may then alternate and the ports stay the same, as
// do the user, password, virtual host and declared exchanges.
// Thread-compatible.
class RabbitServer {
 public:
  // Prepares the directory and configuration; `extraConf` lines are added
  // to rabbitmq.conf.
  static errors::Result<std::unique_ptr<RabbitServer>> Create(const std::string& extraConf = "");
  // Stops the node and its epmd, removes the directory.
  ~RabbitServer();
  RabbitServer(const RabbitServer&) = delete;
  RabbitServer& operator=(const RabbitServer&) = delete;

  // Starts the node and waits (at most 90 s) until it accepts AMQP
  // connections on its port.
  errors::Error Start();
  // Stops the node (SIGTERM to its start script, which stops the node in an
  // orderly way) and waits for it to end; the epmd stays.
  void Stop();
  // SIGSTOP and SIGCONT to the node: the kernel keeps accepting and
  // buffering for it, but it answers nothing. Freeze returns once the node
  // has stopped. False when it is not running.
  bool Freeze();
  bool Thaw();
  // SIGKILL to the node (frozen or not): it ends at once, without its
  // orderly stop, as after a crash. Start brings it back with its data.
  void Kill();

  // Leaves the running node, its epmd and the directory to outlive this
  // object and this process: the destructor then stops and removes nothing.
  // Returns the PIDs to stop, in order: the start script (SIGTERM stops the
  // node in an orderly way), the node's VM, epmd. Whoever detaches them
  // stops them by PID and removes dir().
  std::vector<pid_t> Detach();

  // Runs rabbitmqctl with `args` against this node; its standard output,
  // or an error with what it printed when it fails.
  errors::Result<std::string> Ctl(const std::vector<std::string>& args) const;
  // Rows of `rabbitmqctl list_channels` (quiet, no header) for this node.
  errors::Result<std::vector<std::string>> Channels() const;

  // Connection settings for this node's user and virtual host.
  RabbitMQConfig Config() const;
  int port() const { return port_; }
  bool running() const { return scriptPid_ > 0; }
  // The node's own directory: home, database, logs, configuration.
  const std::string& dir() const { return dir_; }

 private:
  RabbitServer() = default;
  errors::Error startEpmd();
  errors::Error writeConfig() const;
  std::vector<std::string> environment() const;

  std::string extraConf_;
  std::string dir_;
  std::string nodeName_;
  std::string user_;
  std::string password_;
  std::string vhost_;
  int port_ = 0;
  int distPort_ = 0;
  int epmdPort_ = 0;
  pid_t epmdPid_ = -1;
  pid_t scriptPid_ = -1;
  bool detached_ = false;
};

}  // namespace mq::testing

#endif  // SDK_MQ_RABBIT_TESTS_RABBIT_SERVER_H_
