// driver-test-servers: the private servers of a ctest run. ctest runs
// `start` before the first test that needs a broker (the fixture's set-up)
// and `stop` after the last one (its clean-up).
//
//   driver-test-servers start FILE   a Mosquitto, a RabbitMQ node and a Kafka
//                                    test cluster on loopback and free ports,
//                                    left running; FILE says where (see
//                                    servers_file.h)
//   driver-test-servers stop FILE    stops exactly the processes FILE names,
//                                    removes their folders and FILE
//
// The servers are started by the tests' own broker helpers and detached
// from this process: their standard input, output and error are files, so
// ctest does not wait for them when `start` exits. A FILE left behind by a
// run that was cut short is stopped first. One ctest run per build tree at
// a time.
//
// Exit status: 0 when done, 1 when a server could not be started or a
// process not stopped, 2 for bad arguments.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/errors/result.h"
#include "sdk/mq/mqtt/tests/mosquitto.h"
#include "sdk/mq/rabbit/tests/rabbit_server.h"
#include "tests/support/servers_file.h"
#include "tests/support/spawn.h"

namespace {

using Clock = std::chrono::steady_clock;
using test_support::ServerProcess;
using test_support::Settings;

// Waits until `p` no longer runs, at most `limit`. Reaps it when it is
// this process's child (a server that failed while `start` still ran).
bool waitGone(const ServerProcess& p, std::chrono::seconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  while (true) {
    ::waitpid(p.pid, nullptr, WNOHANG);
    if (!test_support::Running(p)) return true;
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// SIGTERM, then SIGKILL when it has not ended within a minute; never a
// signal to a PID that now belongs to another process.
bool stopProcess(const ServerProcess& p) {
  if (!test_support::Running(p)) return true;
  ::kill(p.pid, SIGTERM);
  if (waitGone(p, std::chrono::seconds(60))) return true;
  std::fprintf(stderr, "driver-test-servers: %s (PID %d) ignored SIGTERM; killing it\n", p.what.c_str(),
               static_cast<int>(p.pid));
  if (test_support::Running(p)) ::kill(p.pid, SIGKILL);
  return waitGone(p, std::chrono::seconds(10));
}

// Stops the processes and removes the folders `settings` names, in order.
bool stopAll(const Settings& settings) {
  bool ok = true;
  errors::Result<std::vector<ServerProcess>> processes = test_support::Processes(settings);
  if (!processes.ok()) {
    std::fprintf(stderr, "driver-test-servers: %s\n", processes.error().message().c_str());
    return false;
  }
  for (const ServerProcess& p : *processes) {
    if (!stopProcess(p)) {
      std::fprintf(stderr, "driver-test-servers: %s (PID %d) does not end\n", p.what.c_str(),
                   static_cast<int>(p.pid));
      ok = false;
    }
  }
  for (const std::string& dir : test_support::Values(settings, "DIR")) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  return ok;
}

// What `start` has started so far: stopped again when a later server fails.
struct Started {
  Settings settings;

  errors::Error Add(pid_t pid, const std::string& what) {
    ASSIGN_OR_RETURN(ServerProcess p, test_support::Identify(pid, what));
    settings.emplace_back("PID", std::to_string(p.pid) + " " + std::to_string(p.startTime) + " " + what);
    return {};
  }
};

errors::Error startMosquitto(Started& started) {
  ASSIGN_OR_RETURN(std::unique_ptr<mq::testing::Mosquitto> broker,
                   mq::testing::Mosquitto::Create("", /*verboseLog=*/false));
  started.settings.emplace_back("DIR", broker->dir());
  RETURN_IF_ERROR(broker->Start());
  const mq::MQTTConfig config = broker->Config();
  RETURN_IF_ERROR(started.Add(broker->Detach(), "mosquitto"));
  started.settings.insert(started.settings.begin(),
                          {{"DRIVER_TEST_MQTT_HOST", config.Host},
                           {"DRIVER_TEST_MQTT_PORT", std::to_string(config.Port)},
                           {"DRIVER_TEST_MQTT_USER", config.Username},
                           {"DRIVER_TEST_MQTT_PASSWORD", config.Password}});
  return {};
}

errors::Error startRabbit(Started& started) {
  ASSIGN_OR_RETURN(std::unique_ptr<mq::testing::RabbitServer> node, mq::testing::RabbitServer::Create());
  started.settings.emplace_back("DIR", node->dir());
  RETURN_IF_ERROR(node->Start());
  const mq::RabbitMQConfig config = node->Config();
  const std::vector<pid_t> pids = node->Detach();
  // The start script, the node's VM, epmd: stopped in that order.
  for (size_t i = 0; i < pids.size(); ++i) {
    const char* what = i == 0 ? "rabbitmq-server" : i + 1 == pids.size() ? "epmd" : "rabbitmq node";
    RETURN_IF_ERROR(started.Add(pids[i], what));
  }
  started.settings.insert(started.settings.begin(),
                          {{"DRIVER_TEST_RABBIT_HOST", config.Host},
                           {"DRIVER_TEST_RABBIT_PORT", std::to_string(config.Port)},
                           {"DRIVER_TEST_RABBIT_USER", config.Username},
                           {"DRIVER_TEST_RABBIT_PASSWORD", config.Password},
                           {"DRIVER_TEST_RABBIT_VHOST", config.VHost}});
  return {};
}

// The Kafka test cluster (tools/kafka_mock) in `dir`: its brokers pick
// their loopback ports themselves and write them to a bootstrap file.
errors::Error startKafka(Started& started, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!std::filesystem::create_directories(dir, ec)) return errors::Errorf("cannot create {}", dir.string());
  started.settings.emplace_back("DIR", dir.string());
  const std::string bootstrap = (dir / "bootstrap").string();
  const std::string log = (dir / "kafka-mock.log").string();
  const pid_t pid = test_support::SpawnDetached({KAFKA_MOCK_BINARY, bootstrap}, log);
  if (pid <= 0) return errors::Errorf("cannot start {}", KAFKA_MOCK_BINARY);
  RETURN_IF_ERROR(started.Add(pid, "kafka-mock"));
  std::string brokers;
  const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
  while (brokers.empty() && Clock::now() < until) {
    std::ifstream(bootstrap) >> brokers;
    if (!brokers.empty()) break;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (brokers.empty()) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return errors::New("kafka-mock did not start: " + text);
  }
  started.settings.insert(started.settings.begin(), std::pair<std::string, std::string>("DRIVER_TEST_KAFKA_BROKERS", brokers));
  return {};
}

int stop(const std::string& file) {
  if (::access(file.c_str(), F_OK) != 0) return 0;
  errors::Result<Settings> settings = test_support::ReadSettings(file);
  if (!settings.ok()) {
    std::fprintf(stderr, "driver-test-servers: %s\n", settings.error().message().c_str());
    return 1;
  }
  const bool ok = stopAll(*settings);
  ::unlink(file.c_str());
  if (ok) std::printf("driver-test-servers: stopped the servers of %s\n", file.c_str());
  return ok ? 0 : 1;
}

int start(const std::string& file) {
  if (::access(file.c_str(), F_OK) == 0) {
    std::printf("driver-test-servers: stopping the servers a cut-short run left in %s\n", file.c_str());
    if (stop(file) != 0) return 1;
  }
  const std::filesystem::path dir = std::filesystem::path(file).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);

  // Each server's settings go before the PID and DIR lines, which stay in
  // the order they are stopped and removed.
  Started started;
  errors::Error err = startMosquitto(started);
  if (err.ok()) err = startRabbit(started);
  if (err.ok()) err = startKafka(started, dir / "kafka");
  if (err.ok()) err = test_support::WriteSettings(file, started.settings);
  if (!err.ok()) {
    std::fprintf(stderr, "driver-test-servers: %s\n", err.message().c_str());
    stopAll(started.settings);
    return 1;
  }
  for (const auto& [name, value] : started.settings) {
    if (name.find("PASSWORD") == std::string::npos) std::printf("%s=%s\n", name.c_str(), value.c_str());
  }
  std::printf("driver-test-servers: settings in %s\n", file.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: driver-test-servers start|stop FILE\n");
    return 2;
  }
  const std::string command = argv[1];
  if (command == "start") return start(argv[2]);
  if (command == "stop") return stop(argv[2]);
  std::fprintf(stderr, "usage: driver-test-servers start|stop FILE\n");
  return 2;
}
