// Faults under load, with real peers: the driver process, a private
// Mosquitto this test may stop, the platform simulator in this process, and
// steady numbered CoAP traffic. Each request's number travels through the
// parse script into the published point, so that what the driver
// acknowledged can be matched with what the broker delivered.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/coap/main/tests/coap_traffic.h"
#include "drivers/coap/models/schema.h"
#include "sdk/mq/mqtt/tests/mosquitto.h"
#include "sdk/mq/mqtt/tests/test_client.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/http_get.h"
#include "tools/simulator/simulator.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Memory figures mean nothing under AddressSanitizer, which keeps freed
// memory in quarantine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsMeaningful = false;
#else
constexpr bool kMemoryIsMeaningful = true;
#endif

std::string Numbered(int seq) {
  return fmt::format(R"({{"id":"sensor-1","device":{{"tags":[{{"id":"seq","value":{}}}]}}}})", seq);
}

json StartConfig(const std::string& script, const std::vector<std::string>& urls = {"/sensors"}) {
  json tables = json::array();
  for (size_t i = 0; i < urls.size(); ++i) {
    tables.push_back({{"id", fmt::format("table-{}", i)},
                      {"device",
                       {{"settings", {{"method", "POST"}, {"url", urls[i]}, {"script", script}}},
                        {"tags", {{{"id", "seq"}, {"name", "sequence"}}}}}},
                      {"devices", {{{"id", fmt::format("sensor-{}", i + 1)}}}}});
  }
  return {{"id", "faults"}, {"tables", tables}};
}

// Resident memory of a process, in KiB.
long RssKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = mq::testing::Mosquitto::Create("persistence true\nmax_queued_messages 0\n", false);
    ASSERT_TRUE(broker.ok()) << broker.error().message();
    broker_ = std::move(*broker);
    if (!broker_->Start().ok()) GTEST_SKIP() << "no Mosquitto on this machine";
    project_ = fmt::format("faults{}", ::getpid());
    dir_ = fs::temp_directory_path() / fmt::format("{}-{}", project_, ::testing::UnitTest::GetInstance()->random_seed());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "etc");
    fs::create_directories(dir_ / "out");
    std::ofstream(dir_ / "etc" / "config.yaml")
        << "serviceId: s1\ndriver:\n  id: driver-coap\n  name: CoAP\nlog:\n  level: 4\n  format: text\n";
    ASSERT_TRUE(sim_.Start(0).ok());

    // A subscriber whose session the broker keeps across its own restart.
    mq::testing::TestClient::Options options;
    options.clientId = mq::testing::UniqueName("faults");
    options.cleanSession = false;
    auto subscriber = mq::testing::TestClient::Connect(broker_->Config(), options);
    ASSERT_TRUE(subscriber.ok()) << subscriber.error().message();
    subscriber_ = std::move(*subscriber);
    ASSERT_TRUE(subscriber_->Subscribe(fmt::format("data/{}/#", project_), 1).ok());
  }
  void TearDown() override {
    driver_.reset();
    subscriber_.reset();
    sim_.Stop();
    if (broker_) broker_->Stop();
    fs::remove_all(dir_);
  }

  void RunDriver(const json& start, std::map<std::string, std::string> extraEnv = {}) {
    sim_.SetStartConfig(start.dump());
    const mq::MQTTConfig mqtt = broker_->Config();
    std::map<std::string, std::string> env = {
        {"MQ.MQTT.HOST", mqtt.Host},         {"MQ.MQTT.PORT", std::to_string(mqtt.Port)},
        {"MQ.MQTT.USERNAME", mqtt.Username}, {"MQ.MQTT.PASSWORD", mqtt.Password},
        {"DRIVERGRPC.HOST", "127.0.0.1"},    {"DRIVERGRPC.PORT", std::to_string(sim_.port())},
        {"PROJECT", project_},               {"COAP.PORT", "0"},
        {"METRICS.LISTEN", "127.0.0.1:0"},         {"COAP.DTLS.PORT", "0"}};
    env.merge(extraEnv);
    driver_ = std::make_unique<ChildProcess>(DRIVER_COAP_BINARY, std::vector<std::string>{}, dir_.string(), env,
                                             (dir_ / "out").string());
    ASSERT_TRUE(driver_->WaitForOutput("coap: listening on ")) << driver_->Stdout();
    std::smatch m;
    const std::string out = driver_->Stdout();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(coap: listening on [^ ]*:(\d+))"))) << out;
    coapPort_ = std::stoi(m[1]);
    // Serving once the start configuration is in.
    CoapTraffic probe(coapPort_, "sensors", 1, [](int) { return Numbered(-1); }, 30);
    ASSERT_TRUE(probe.WaitForAnswered(1, 30s)) << driver_->Stdout();
    probe.Stop();
    subscriber_->WaitForQuiet(500ms, 10s);
    subscriber_->Clear();
  }

  // The port of the driver's metrics endpoint, from its log line.
  int MetricsPort() {
    std::smatch m;
    const std::string out = driver_->Stdout();
    if (!std::regex_search(out, m, std::regex(R"(metrics: serving [^\n]* on 127\.0\.0\.1:(\d+))"))) return 0;
    return std::stoi(m[1]);
  }

  // The sequence numbers of the points delivered so far.
  std::multiset<int> Delivered() {
    std::multiset<int> out;
    for (const mq::testing::Message& m : subscriber_->Messages()) {
      json j = json::parse(m.payload, nullptr, false);
      if (j.is_object() && j["fields"].contains("seq")) out.insert(j["fields"]["seq"].get<int>());
    }
    return out;
  }

  // Waits until the delivered points stop changing; returns them.
  std::multiset<int> SettledDeliveries() {
    subscriber_->WaitForQuiet(2s, 60s);
    return Delivered();
  }

  std::unique_ptr<mq::testing::Mosquitto> broker_;
  std::string project_;
  fs::path dir_;
  simulator::PlatformSimulator sim_;
  std::unique_ptr<mq::testing::TestClient> subscriber_;
  std::unique_ptr<ChildProcess> driver_;
  int coapPort_ = 0;
};

// The broker is stopped for 5 s and started again during load. At QoS 1 a
// request is acknowledged only once its point is with the broker or held
// for it, so every acknowledged point is delivered after the reconnection.
// At QoS 0 the points acknowledged while the broker was away went to the
// offline buffer and arrive after the reconnection too; only those written
// to the connection just before it broke may be lost, and nothing that
// failed is acknowledged.
TEST_F(FaultTest, BrokerStoppedAndStartedDuringLoad) {
  for (int qos : {0, 1}) {
    SCOPED_TRACE(fmt::format("qos {}", qos));
    RunDriver(StartConfig(models::DefaultScript()), {{"MQ.MQTT.QOS", std::to_string(qos)}});
    CoapTraffic traffic(coapPort_, "sensors", 4, Numbered);
    ASSERT_TRUE(traffic.WaitForAnswered(200, 30s));
    broker_->Stop();
    const auto down = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    const auto up = std::chrono::steady_clock::now();
    ASSERT_TRUE(broker_->Start().ok());
    const size_t answered = traffic.Answered();
    ASSERT_TRUE(traffic.WaitForAnswered(answered + 200, 60s)) << driver_->Stdout();
    traffic.Stop();

    const std::multiset<int> delivered = SettledDeliveries();
    std::vector<int> lost, lostWhileDown;
    for (const auto& [seq, reply] : traffic.Replies()) {
      EXPECT_EQ(reply.code, mycoap::kContent) << "request " << seq;
      if (delivered.count(seq) != 0) continue;
      lost.push_back(seq);
      // A second of margin on each side for the broker's own stop and start.
      if (reply.at > down + 1s && reply.at < up) lostWhileDown.push_back(seq);
    }
    std::printf("qos %d: %zu acknowledged, %zu delivered, %zu acknowledged but lost\n", qos,
                traffic.Replies().size(), delivered.size(), lost.size());
    if (qos == 1) {
      EXPECT_TRUE(lost.empty()) << lost.size() << " acknowledged points never arrived, e.g. " << lost.front();
    }
    EXPECT_TRUE(lostWhileDown.empty()) << lostWhileDown.size()
                                       << " points acknowledged during the outage never arrived";
    driver_.reset();
    subscriber_->Clear();
  }
}

// One GET on loopback: the status code and the body ({0, ""} when nothing
// answers).
std::pair<int, std::string> HttpGet(int port, const std::string& path) {
  testing_support::HttpResponse r = testing_support::HttpGet(port, path);
  return {r.status, r.body};
}

// The value of one sample (`name` with its labels, as written) in a
// scrape; -1 when it is missing.
double Sample(const std::string& scrape, const std::string& name) {
  const std::string prefix = "\n" + name + " ";
  const size_t at = ("\n" + scrape).find(prefix);
  if (at == std::string::npos) return -1;
  return std::stod(scrape.substr(at + prefix.size() - 1));
}

// Metrics scraped around a bounded load agree with what the devices saw:
// every acknowledged request was answered by the handler and its point
// published (QoS 1: acknowledged once the broker has it). Readiness follows
// the broker: false while it is down, true again once it is back.
TEST_F(FaultTest, MetricsAgreeWithTheLoadAndReadinessFollowsTheBroker) {
  RunDriver(StartConfig(models::DefaultScript()), {{"MQ.MQTT.QOS", "1"}});
  const int port = MetricsPort();
  ASSERT_GT(port, 0) << driver_->Stdout();
  EXPECT_EQ(HttpGet(port, "/healthz"), (std::pair<int, std::string>{200, "ok\n"}));
  EXPECT_EQ(HttpGet(port, "/readyz"), (std::pair<int, std::string>{200, "ready\n"}));

  const std::string before = HttpGet(port, "/metrics").second;
  const double answered0 = Sample(before, "coap_requests_total{outcome=\"answered\"}");
  const double published0 = Sample(before, "driver_points_published_total{broker=\"mqtt\"}");
  const double calls0 = Sample(before, "coap_script_calls_total");
  ASSERT_GE(answered0, 1) << before;  // the probe's
  CoapTraffic traffic(coapPort_, "sensors", 4, Numbered);
  ASSERT_TRUE(traffic.WaitForAnswered(300, 60s));
  traffic.Stop();
  const double acknowledged = static_cast<double>(traffic.Replies().size());
  const std::string after = HttpGet(port, "/metrics").second;
  EXPECT_EQ(Sample(after, "coap_requests_total{outcome=\"answered\"}") - answered0, acknowledged) << after;
  EXPECT_EQ(Sample(after, "driver_points_published_total{broker=\"mqtt\"}") - published0, acknowledged) << after;
  EXPECT_EQ(Sample(after, "coap_script_calls_total") - calls0, acknowledged) << after;
  EXPECT_EQ(Sample(after, "driver_points_failed_total{broker=\"mqtt\"}"), 0) << after;
  EXPECT_GE(Sample(after, "coap_datagrams_received_total"), acknowledged) << after;
  EXPECT_EQ(Sample(after, "coap_listener_up"), 1) << after;
  EXPECT_EQ(Sample(after, "driver_broker_connected{broker=\"mqtt\"}"), 1) << after;
  EXPECT_EQ(Sample(after, "driver_platform_connected"), 1) << after;
  EXPECT_GT(Sample(after, "process_resident_memory_bytes"), 0) << after;

  broker_->Stop();
  auto readyz = [&] { return HttpGet(port, "/readyz"); };
  bool down = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !down && std::chrono::steady_clock::now() < until;) {
    down = readyz() == std::pair<int, std::string>{503, "not ready:\nmqtt broker not connected\n"};
    if (!down) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(down) << readyz().second;
  EXPECT_EQ(Sample(HttpGet(port, "/metrics").second, "driver_broker_connected{broker=\"mqtt\"}"), 0);
  ASSERT_TRUE(broker_->Start().ok());
  bool up = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !up && std::chrono::steady_clock::now() < until;) {
    up = readyz().first == 200;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(up) << readyz().second;
}

// The platform goes away for a few seconds and comes back on the same port:
// CoAP data keeps flowing meanwhile, and the link opens its seven streams
// again.
TEST_F(FaultTest, PlatformRestartDuringLoad) {
  RunDriver(StartConfig(models::DefaultScript()));
  CoapTraffic traffic(coapPort_, "sensors", 4, Numbered);
  ASSERT_TRUE(traffic.WaitForAnswered(100, 30s));
  const int port = sim_.port();
  sim_.Stop();
  const size_t before = traffic.Answered();
  EXPECT_TRUE(traffic.WaitForAnswered(before + 500, 30s)) << "no CoAP data while the platform was away";
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(sim_.Start(port).ok());
  EXPECT_TRUE(testing_support::Eventually([&] { return sim_.OpenStreams() == 7; })) << "streams open: " << sim_.OpenStreams() << "\n" << driver_->Stdout();
  const size_t after = traffic.Answered();
  EXPECT_TRUE(traffic.WaitForAnswered(after + 100, 30s));
  traffic.Stop();
  EXPECT_TRUE(traffic.Unanswered().empty());
}

// Malformed datagrams, 1,000 a second, mixed into valid load: every valid
// request is answered, the process keeps serving, and its memory does not
// grow with the garbage.
TEST_F(FaultTest, MalformedDatagramsMixedIntoLoad) {
  RunDriver(StartConfig(models::DefaultScript()));
  CoapTraffic traffic(coapPort_, "sensors", 4, Numbered);
  // Valid load alone first, to the steady state the garbage is compared with.
  ASSERT_TRUE(traffic.WaitForAnswered(2000, 30s));
  const long rssBefore = RssKiB(driver_->pid());

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(coapPort_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::vector<std::string> garbage = {
      std::string("\x40", 1),                             // short packet
      std::string("\x80\x02\x00\x01", 4),                 // version 2
      std::string("\x49\x02\x00\x01", 4),                 // token length 9
      std::string("\x40\x02\x00\x01\xf0", 5),             // extended option marker
      std::string("\x40\x02\x00\x01\xbd", 5),             // option length cut off
      std::string("\x42\x02\x00\x01\x01", 5),             // token cut off
      std::string(1400, '\xff'),                          // noise
      std::string("\x40\x02\x00\x01\xb7sensors\xff{not json", 21),  // valid CoAP, payload no script accepts
  };
  size_t sentGarbage = 0;
  const auto until = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 10; ++i) {
      const std::string& g = garbage[sentGarbage++ % garbage.size()];
      sendto(fd, g.data(), g.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::this_thread::sleep_for(10ms);
  }
  close(fd);
  traffic.Stop();
  const long rssAfter = RssKiB(driver_->pid());

  EXPECT_TRUE(traffic.Unanswered().empty()) << traffic.Unanswered().size() << " valid requests unanswered";
  for (const auto& [seq, reply] : traffic.Replies()) {
    EXPECT_EQ(reply.code, mycoap::kContent) << "request " << seq;
  }
  EXPECT_EQ(::kill(driver_->pid(), 0), 0) << "the driver ended";
  std::printf("%zu malformed datagrams, %zu valid requests answered, RSS %ld -> %ld KiB\n", sentGarbage,
              traffic.Replies().size(), rssBefore, rssAfter);
  if (kMemoryIsMeaningful) {
    EXPECT_LT(rssAfter, rssBefore + rssBefore / 5) << "memory grew with malformed datagrams";
  }
}

// Scripts that fail on some payloads: one throws on every other payload, one
// loops forever on one payload until the time limit ends the call. Each
// failing payload gets no reply (its sender retransmits, and fails again);
// every other request is answered and its point published, also while the
// looping call is under way and after it.
TEST_F(FaultTest, ScriptFailingOnSomePayloads) {
  struct Case {
    const char* name;
    const char* failIf;  // a JavaScript condition on the payload's number
    std::function<bool(int)> fails;
  } const kCases[] = {
      {"throws on odd numbers", "seq % 2 === 1 && (function () { throw new Error('odd ' + seq); })()",
       [](int seq) { return seq % 2 == 1; }},
      {"loops on number 50", "seq === 50 && (function () { for (;;) {} })()", [](int seq) { return seq == 50; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string script = fmt::format(R"js(
function ParseHandle(data) {{
  var payload = JSON.parse(data);
  var seq = payload.device.tags[0].value;
  {};
  return {{Points: [{{nodeId: payload.id, tagId: "seq", value: seq}}], Ack: "ok " + seq}};
}}
)js",
                                           c.failIf);
    RunDriver(StartConfig(script), {{"SCRIPT.TIMEOUT", "1s"}});
    CoapTraffic traffic(coapPort_, "sensors", 16, Numbered, /*attempts=*/2);
    ASSERT_TRUE(traffic.WaitForAnswered(60, 60s));
    traffic.Stop();

    const std::multiset<int> delivered = SettledDeliveries();
    const std::map<int, CoapTraffic::Reply> replies = traffic.Replies();
    const std::vector<int> unanswered = traffic.Unanswered();
    for (int seq = 0; seq < traffic.Sent(); ++seq) {
      if (c.fails(seq)) {
        EXPECT_EQ(replies.count(seq), 0u) << "request " << seq;
        EXPECT_EQ(delivered.count(seq), 0u) << "request " << seq;
      } else {
        ASSERT_EQ(replies.count(seq), 1u) << "request " << seq << " unanswered";
        EXPECT_EQ(replies.at(seq).payload, fmt::format("ok {}", seq));
        EXPECT_EQ(delivered.count(seq), 1u) << "request " << seq;
      }
    }
    EXPECT_EQ(::kill(driver_->pid(), 0), 0) << "the driver ended";
    driver_.reset();
    subscriber_->Clear();
  }
}

// A new configuration every second during load, alternating between one
// route and two: the route under load stays served throughout, so no
// request fails, and the runtimes of replaced configurations are released.
TEST_F(FaultTest, NewConfigurationEverySecondDuringLoad) {
  const json one = StartConfig(models::DefaultScript());
  const json two = StartConfig(models::DefaultScript(), {"/sensors", "/other"});
  RunDriver(one);
  CoapTraffic traffic(coapPort_, "sensors", 4, Numbered);
  ASSERT_TRUE(traffic.WaitForAnswered(100, 30s));
  long rssAfterWarmUp = 0;
  for (int i = 0; i < 12; ++i) {
    driver::StartRequest start;
    start.set_request(fmt::format("restart-{}", i));
    start.set_config((i % 2 == 0 ? two : one).dump());
    EXPECT_EQ(sim_.Send(start), 1);
    std::this_thread::sleep_for(1s);
    if (i == 3) rssAfterWarmUp = RssKiB(driver_->pid());
  }
  traffic.Stop();
  const long rssAtEnd = RssKiB(driver_->pid());

  EXPECT_TRUE(traffic.Unanswered().empty()) << traffic.Unanswered().size() << " requests unanswered";
  for (const auto& [seq, reply] : traffic.Replies()) {
    EXPECT_EQ(reply.code, mycoap::kContent) << "request " << seq;
  }
  const std::multiset<int> delivered = SettledDeliveries();
  std::vector<int> missing;
  for (const auto& [seq, reply] : traffic.Replies()) {
    if (delivered.count(seq) != 1) missing.push_back(seq);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " answered requests without exactly one point, e.g. "
                               << missing.front() << "\n"
                               << driver_->Stdout().substr(driver_->Stdout().size() > 4000 ? driver_->Stdout().size() - 4000 : 0);
  std::printf("%zu requests answered across 12 new configurations, RSS %ld -> %ld KiB\n", traffic.Replies().size(),
              rssAfterWarmUp, rssAtEnd);
  if (kMemoryIsMeaningful) {
    EXPECT_LT(rssAtEnd, rssAfterWarmUp + rssAfterWarmUp / 5) << "memory grew with each configuration";
  }
}

}  // namespace
