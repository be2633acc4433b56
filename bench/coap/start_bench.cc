// start-bench: how long a start request takes to be answered and its
// routes to serve. Runs the driver process against a simulator in this
// process and the broker named by DRIVER_TEST_MQTT_HOST/_PORT/_USER/
// _PASSWORD; each round sends the example start configuration with the
// route moved to a new path, then polls that path with confirmable requests
// until one is answered with content. Prints the median and the worst of
// both times.
//
//   start-bench DRIVER_BINARY [rounds (20)]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "drivers/coap/mycoap/message.h"
#include "tools/simulator/simulator.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Turns an unset variable into an empty string, because building a std::string from a null pointer
// is undefined; callers therefore can't tell unset from empty.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Sends one confirmable POST to `path`; true when a 2.05 comes back within
// `wait`.
bool Served(int fd, const std::string& path, uint16_t id, std::chrono::milliseconds wait) {
  mycoap::Message m;
  m.type = mycoap::kConfirmable;
  m.code = mycoap::kPost;
  m.messageId = id;
  m.options = {{mycoap::kUriPath, path}};
  m.payload = R"({"id":"sensor-1","device":{"tags":[{"id":"temp","value":215}]}})";
  auto bytes = mycoap::Encode(m);
  if (!bytes.ok() || send(fd, bytes->data(), bytes->size(), 0) < 0) return false;
  // The deadline is checked again after every 1 ms poll and every unrelated datagram, so a stream
  // of other replies can't stretch the wait.
  const auto until = Clock::now() + wait;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1) <= 0) continue;
    char buffer[1500];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) continue;
    auto reply = mycoap::Parse(std::string_view(buffer, static_cast<size_t>(n)));
    // A late reply to an earlier probe carries another message id and is skipped. A matching id
    // settles the call at once: any code other than content gives false without using up the rest
    // of the wait, and the caller probes again with a new id.
    if (reply.ok() && reply->messageId == id) return reply->code == mycoap::kContent;
  }
  return false;
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || Env("DRIVER_TEST_MQTT_PORT").empty()) {
    std::fprintf(stderr, "usage: DRIVER_TEST_MQTT_HOST=.. _PORT=.. _USER=.. _PASSWORD=.. start-bench DRIVER [rounds]\n");
    return 2;
  }
  const std::string driverBinary = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;

  std::ifstream example("tools/simulator/start.json");
  // With exceptions off, a missing or malformed file gives a discarded value, which is not an
  // object, so the one check below covers both.
  nlohmann::json config = nlohmann::json::parse(example, nullptr, false);
  if (!config.is_object()) {
    std::fprintf(stderr, "start-bench: run it from the repository (tools/simulator/start.json)\n");
    return 2;
  }
  config["debug"] = false;

  simulator::PlatformSimulator sim;
  if (!sim.Start(0).ok()) return 1;
  sim.SetStartConfig(config.dump());
  const fs::path dir = fs::temp_directory_path() / fmt::format("start-bench-{}", getpid());
  fs::create_directories(dir / "etc");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // driver starts.
  std::ofstream(dir / "etc" / "config.yaml")
      << "serviceId: bench\ndriver:\n  id: driver-coap\n  name: CoAP\nlog:\n  level: 4\n  format: text\n";

  // The simulator has to be started before this point, since the child passes sim.port() on to the
  // driver.
  const pid_t driver = fork();
  if (driver == 0) {
    const std::string log = (dir / "driver.log").string();
    FILE* out = std::freopen(log.c_str(), "w", stdout);
    (void)out;
    // Sends stderr to the same log file as stdout; the parent searches that file for the listening
    // port.
    dup2(1, 2);
    setenv("MQ.MQTT.HOST", Env("DRIVER_TEST_MQTT_HOST").c_str(), 1);
    setenv("MQ.MQTT.PORT", Env("DRIVER_TEST_MQTT_PORT").c_str(), 1);
    setenv("MQ.MQTT.USERNAME", Env("DRIVER_TEST_MQTT_USER").c_str(), 1);
    setenv("MQ.MQTT.PASSWORD", Env("DRIVER_TEST_MQTT_PASSWORD").c_str(), 1);
    setenv("DRIVERGRPC.HOST", "127.0.0.1", 1);
    setenv("DRIVERGRPC.PORT", std::to_string(sim.port()).c_str(), 1);
    setenv("PROJECT", "bench", 1);
    setenv("COAP.PORT", "0", 1);
    setenv("COAP.DTLS.PORT", "0", 1);
    const std::string configDir = (dir / "etc").string() + "/";
    execl(driverBinary.c_str(), driverBinary.c_str(), "--config", configDir.c_str(), nullptr);
    // Reached only when execl fails. _exit leaves without running the exit handlers or flushing
    // the stdio buffers copied from the parent.
    _exit(127);
  }

  // The listener's port, from the driver's log.
  int port = 0;
  // Rereads the whole log up to 300 times, 100 ms apart, so about 30 s in all. A port still 0
  // afterwards skips the probes below and ends in the error exit.
  for (int i = 0; i < 300 && port == 0; ++i) {
    std::ifstream in(dir / "driver.log");
    std::stringstream text;
    text << in.rdbuf();
    std::smatch m;
    // The match results point into this string, so it has to be a named object that outlives the
    // search.
    const std::string s = text.str();
    if (std::regex_search(s, m, std::regex(R"(coap: listening on [^ ]*:(\d+))"))) port = std::stoi(m[1]);
    if (port == 0) std::this_thread::sleep_for(100ms);
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting a UDP socket sends nothing; it fixes the peer, so send and recv need no address and
  // datagrams from other sources are not delivered.
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  uint16_t id = 1;
  bool ready = false;
  // Waiting for the first configuration keeps process start-up out of the measured rounds.
  for (int i = 0; port != 0 && i < 300 && !ready; ++i) ready = Served(fd, "sensors", id++, 100ms);
  if (!ready) {
    std::fprintf(stderr, "start-bench: the driver never served its first configuration (log in %s)\n",
                 dir.c_str());
    kill(driver, SIGKILL);
    return 1;
  }

  std::vector<double> answered, serving;
  for (int round = 0; round < rounds; ++round) {
    const std::string path = fmt::format("round-{}", round);
    nlohmann::json next = config;
    // Each round changes a fresh copy of the base configuration, so round 3 moves the route to
    // "/round-3", a path no earlier round used; content from it shows that this round's
    // configuration is in effect.
    next["tables"][0]["device"]["settings"]["url"] = "/" + path;
    driver::StartRequest start;
    const std::string request = fmt::format("start-{}", round);
    start.set_request(request);
    start.set_config(next.dump());
    const auto begin = Clock::now();
    sim.Send(start);
    // Matching the request name keeps a late answer to an earlier round from counting for this
    // one.
    auto isAnswer = [&](const nlohmann::json& e) {
      return e.value("event", "") == "answer" && e.value("request", "") == request;
    };
    // The default time point means "not seen yet"; the loop stops testing for an event once its
    // time is set.
    Clock::time_point servedAt{}, answeredAt{};
    // The two checks take turns: the event check doesn't wait and a probe waits about 2 ms, so
    // either time can be late by roughly one probe. A round gives up after 10 s.
    while (Clock::now() - begin < 10s && (servedAt == Clock::time_point{} || answeredAt == Clock::time_point{})) {
      if (answeredAt == Clock::time_point{} && sim.WaitForEvent(isAnswer, 0ms)) answeredAt = Clock::now();
      if (servedAt == Clock::time_point{} && Served(fd, path, id++, 2ms)) servedAt = Clock::now();
    }
    // A round missing either time adds to neither list, so both reports cover the same rounds.
    if (servedAt == Clock::time_point{} || answeredAt == Clock::time_point{}) {
      std::fprintf(stderr, "start-bench: round %d never served or never answered\n", round);
      continue;
    }
    serving.push_back(Millis(servedAt - begin));
    answered.push_back(Millis(answeredAt - begin));
  }
  // The driver is stopped and reaped before its directory, which holds its open log, is removed.
  kill(driver, SIGTERM);
  waitpid(driver, nullptr, 0);
  close(fd);
  fs::remove_all(dir);

  auto report = [](const char* what, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    // For an even count this takes the upper of the two middle values: index 10 of 20 sorted
    // rounds.
    std::printf("start-bench: %-32s median %6.1f ms  worst %6.1f ms  (%zu rounds)\n", what, v[v.size() / 2], v.back(),
                v.size());
  };
  report("start answered (seen by platform)", answered);
  report("new route serving", serving);
  return answered.empty() ? 1 : 0;
}
