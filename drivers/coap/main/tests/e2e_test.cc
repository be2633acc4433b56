// The whole path with real peers: the driver-coap process, the platform
// simulator pushing the start configuration, the test's Mosquitto (or
// RabbitMQ, or Kafka test cluster), and libcoap's client as the device.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/coap/models/schema.h"
#include "drivers/coap/mycoap/dtls/tests/dtls_client.h"
#include "drivers/coap/mycoap/message.h"
#include "drivers/coap/mycoap/tests/server.h"
#include "sdk/mq/kafka/tests/test_cluster.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/rabbit/rabbit_client.h"
#include "sdk/sync/mutex.h"
#include "tests/support/child_process.h"
#include "tools/simulator/simulator.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::optional<mq::Config> SharedBroker() {
  const char* host = std::getenv("DRIVER_TEST_MQTT_HOST");
  const char* port = std::getenv("DRIVER_TEST_MQTT_PORT");
  const char* user = std::getenv("DRIVER_TEST_MQTT_USER");
  const char* password = std::getenv("DRIVER_TEST_MQTT_PASSWORD");
  if (!host || !port || !user || !password) return std::nullopt;
  mq::Config c;
  c.Type = "mqtt";
  c.MQTT.Host = host;
  c.MQTT.Port = std::atoi(port);
  c.MQTT.Username = user;
  c.MQTT.Password = password;
  return c;
}

// Everything published under data/<project>/#, as a subscriber sees it.
class Subscriber {
 public:
  Subscriber(const mq::Config& config, const std::string& project,
             const context::Context& ctx = context::Context()) {
    auto queue = mq::NewMQ(config);
    EXPECT_TRUE(queue.ok()) << queue.error().message();
    if (!queue.ok()) return;
    queue_ = std::move(*queue);
    auto err = queue_->Consume(ctx, {"data", project, "#"}, -1,
                                  [this](const std::string& topic, const std::vector<std::string>&,
                                         const std::string& payload) {
                                    concurrent::MutexLock l(&mu_);
                                    messages_.emplace_back(topic, payload);
                                  });
    EXPECT_TRUE(err.ok()) << err.message();
  }
  ~Subscriber() {
    if (queue_) queue_->Close();
  }

  // Waits until `n` messages have arrived (at most 30 s); returns them all.
  std::vector<std::pair<std::string, json>> WaitFor(size_t n) {
    concurrent::MutexLock l(&mu_);
    auto enough = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return messages_.size() >= n; };
    mu_.AwaitWithTimeout(concurrent::Condition(&enough), 30s);
    std::vector<std::pair<std::string, json>> out;
    for (const auto& [topic, payload] : messages_) out.emplace_back(topic, json::parse(payload, nullptr, false));
    return out;
  }
  size_t Count() {
    concurrent::MutexLock l(&mu_);
    return messages_.size();
  }

 private:
  std::unique_ptr<mq::MQ> queue_;
  concurrent::Mutex mu_;
  std::vector<std::pair<std::string, std::string>> messages_ ABSL_GUARDED_BY(mu_);
};

json StartConfig(const std::string& url, const std::string& script) {
  return {{"id", "e2e"},
          {"tables",
           {{{"id", "sensor-table"},
             {"device",
              {{"settings", {{"method", "POST"}, {"url", url}, {"script", script}}},
               {"tags",
                {{{"id", "temp"}, {"name", "temperature"}, {"mod", 0.1}, {"fixed", 1},
                  {"range", {{"minValue", -40}, {"maxValue", 85}, {"active", "discard"}}}},
                 {{"id", "hum"}, {"name", "humidity"}}}}}},
             {"devices", {{{"id", "sensor-1"}}, {{"id", "sensor-2"}}}}}}}};
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = SharedBroker();
    if (!broker_) GTEST_SKIP() << "DRIVER_TEST_MQTT_* not set (run scripts/test.sh)";
    Prepare();
    if (IsSkipped() || HasFatalFailure()) return;
    brokerEnv_ = {{"MQ.MQTT.HOST", broker_->MQTT.Host},
                  {"MQ.MQTT.PORT", std::to_string(broker_->MQTT.Port)},
                  {"MQ.MQTT.USERNAME", broker_->MQTT.Username},
                  {"MQ.MQTT.PASSWORD", broker_->MQTT.Password}};
    subscriber_ = std::make_unique<Subscriber>(*broker_, project_);
  }
  // The driver's folder and the platform simulator; skips without the
  // CoAP client.
  void Prepare() {
    if (!fs::exists("/usr/bin/coap-client-notls")) GTEST_SKIP() << "coap-client-notls is not installed";
    project_ = fmt::format("e2e{}", ::getpid());
    dir_ = fs::temp_directory_path() / project_;
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "etc");
    fs::create_directories(dir_ / "out");
    std::ofstream(dir_ / "etc" / "config.yaml")
        << "serviceId: s1\ndriver:\n  id: driver-coap\n  name: CoAP\nlog:\n  level: 5\n";
    ASSERT_TRUE(sim_.Start(0).ok());
  }
  void TearDown() override {
    driver_.reset();
    subscriber_.reset();
    sim_.Stop();
    fs::remove_all(dir_);
  }

  // Runs the driver with `start` pushed on its start stream; waits until
  // its CoAP listener has bound a port (the secure endpoint's, with
  // `plain` false), and notes the ports.
  void RunDriver(const json& start, std::map<std::string, std::string> extra_env = {}, bool plain = true) {
    sim_.SetStartConfig(start.dump());
    std::map<std::string, std::string> env = {{"DRIVERGRPC.HOST", "127.0.0.1"},
                                              {"DRIVERGRPC.PORT", std::to_string(sim_.port())},
                                              {"PROJECT", project_},
                                              {"COAP.PORT", "0"},
                                              {"METRICS.LISTEN", "127.0.0.1:0"},
                                              {"COAP.DTLS.PORT", "0"}};
    env.insert(brokerEnv_.begin(), brokerEnv_.end());
    for (auto& [name, value] : extra_env) env[name] = value;
    driver_ = std::make_unique<ChildProcess>(DRIVER_COAP_BINARY, std::vector<std::string>{}, dir_.string(), env,
                                             (dir_ / "out").string());
    ASSERT_TRUE(driver_->WaitForOutput(plain ? "coap: listening on " : "coaps: listening on "))
        << driver_->Stdout();
    std::smatch m;
    std::string out = driver_->Stdout();
    if (plain) {
      ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(coap: listening on [^ ]*:(\d+))"))) << out;
      coap_port_ = std::stoi(m[1]);
    }
    if (std::regex_search(out, m, std::regex(R"(coaps: listening on \S*?:(\d+))"))) coaps_port_ = std::stoi(m[1]);
  }

  // libcoap's client: what it prints on standard output and error (the
  // reply's payload, or its code for an error reply).
  std::string CoapClient(const std::vector<std::string>& args) {
    ChildProcess client("/usr/bin/coap-client-notls", args, dir_.string(), {}, (dir_ / "client").string());
    EXPECT_NE(client.Wait(), -1) << "coap-client did not end";
    return client.Stdout() + client.Stderr();
  }
  std::string Uri(const std::string& path) const { return fmt::format("coap://127.0.0.1:{}/{}", coap_port_, path); }
  std::string SecureUri(const std::string& path) const {
    return fmt::format("coaps://127.0.0.1:{}/{}", coaps_port_, path);
  }

  // libcoap's client over DTLS with a pre-shared key; gives up after
  // `wait` seconds (a handshake that fails).
  std::string SecureClient(const std::string& identity, const std::string& key, std::vector<std::string> args,
                           int wait = 20) {
    args.insert(args.begin(), {"-u", identity, "-k", key, "-B", std::to_string(wait)});
    ChildProcess client("/usr/bin/coap-client-openssl", args, dir_.string(), {}, (dir_ / "client").string());
    EXPECT_NE(client.Wait(), -1) << "coap-client-openssl did not end";
    return client.Stdout() + client.Stderr();
  }

  std::optional<mq::Config> broker_;
  std::map<std::string, std::string> brokerEnv_;  // the driver's broker settings
  std::string project_;
  fs::path dir_;
  simulator::PlatformSimulator sim_;
  std::unique_ptr<Subscriber> subscriber_;
  std::unique_ptr<ChildProcess> driver_;
  int coap_port_ = 0;
  int coaps_port_ = 0;
};

const std::string kPayload = R"({"id":"sensor-1","device":{"tags":[{"id":"temp","value":215},{"id":"hum","value":40.5}]}})";

TEST_F(EndToEndTest, DeviceToBrokerAndBack) {
  RunDriver(StartConfig("/sensors", models::DefaultScript()));
  fs::create_directories(dir_ / "client");

  // Confirmable: acknowledged with the script's reply, one point published
  // with the data point's scaling.
  EXPECT_EQ(CoapClient({"-m", "post", "-e", kPayload, Uri("sensors")}), "设备sensor-1接收到数据\n");
  auto messages = subscriber_->WaitFor(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, fmt::format("data/{}/sensor-table/sensor-1", project_));
  EXPECT_EQ(messages[0].second["fields"], (json{{"hum", 40.5}, {"temp", 21.5}})) << messages[0].second;
  EXPECT_EQ(messages[0].second["id"], "sensor-1");

  // Non-confirmable: published, nothing printed; out of range: discarded.
  EXPECT_EQ(CoapClient({"-N", "-m", "post", "-e",
                        R"({"id":"sensor-2","device":{"tags":[{"id":"temp","value":9999},{"id":"hum","value":1}]}})",
                        "-B", "1", Uri("sensors")}),
            "");
  messages = subscriber_->WaitFor(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].first, fmt::format("data/{}/sensor-table/sensor-2", project_));
  EXPECT_EQ(messages[1].second["fields"], (json{{"hum", 1.0}})) << messages[1].second;

  // An unknown path: 4.04.
  EXPECT_NE(CoapClient({"-m", "get", Uri("nothing/here")}).find("4.04"), std::string::npos);

  // The acknowledgement on the wire, byte for byte, and a retransmission
  // answered with the same bytes but not written again.
  mycoap::Message request;
  request.type = mycoap::kConfirmable;
  request.code = mycoap::kPost;
  request.messageId = 0x1234;
  request.token = "\x01\x02";
  request.options = {{mycoap::kUriPath, "sensors"}};
  request.payload = kPayload;
  const std::string bytes = mycoap::Encode(request).value();
  mycoap::test::Client udp;
  const std::string want = std::string("\x62\x45\x12\x34\x01\x02\xC0\xFF", 8) + "设备sensor-1接收到数据";
  EXPECT_EQ(udp.Exchange(coap_port_, bytes).value_or("none"), want);
  EXPECT_EQ(udp.Exchange(coap_port_, bytes).value_or("none"), want);
  // A marker sent after the retransmission was answered: a second point for
  // the retransmission would have been published before it.
  mycoap::Message marker = request;
  marker.messageId = 0x1235;
  marker.payload = R"({"id":"sensor-2","device":{"tags":[{"id":"hum","value":7}]}})";
  EXPECT_NE(udp.Exchange(coap_port_, mycoap::Encode(marker).value()).value_or("none"), "none");
  messages = subscriber_->WaitFor(4);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2].first, fmt::format("data/{}/sensor-table/sensor-1", project_));
  EXPECT_EQ(messages[3].first, fmt::format("data/{}/sensor-table/sensor-2", project_));
  EXPECT_EQ(messages[3].second["fields"], (json{{"hum", 7.0}})) << messages[3].second;

  // A new start on the platform moves the route and changes the script.
  driver::StartRequest restart;
  restart.set_request("again");
  restart.set_config(StartConfig("/v2/", "function ParseHandle(d) { return {Ack: 'v2 ' + d} }").dump());
  ASSERT_EQ(sim_.Send(restart), 1);
  ASSERT_TRUE(sim_.WaitForEvent([](const json& e) {
    return e.value("event", "") == "answer" && e.value("request", "") == "again";
  }));
  EXPECT_EQ(CoapClient({"-m", "post", "-e", "x", Uri("v2/any")}), "v2 x\n");
  EXPECT_NE(CoapClient({"-m", "post", "-e", kPayload, Uri("sensors")}).find("4.04"), std::string::npos);

  driver_->Signal(SIGTERM);
  EXPECT_EQ(driver_->Wait(), 0);
  EXPECT_NE(driver_->Stdout().find("\"msg\":\"stop\""), std::string::npos);
}

// driver-coap-try, given the start configuration the platform pushed,
// prints exactly what the running driver publishes and answers for the same
// payload, and the same error line for a script that fails on it.
TEST_F(EndToEndTest, OfflineToolAgreesWithTheRunningDriver) {
  json start = StartConfig("/sensors", models::DefaultScript());
  start["tables"].push_back(
      {{"id", "fail-table"},
       {"device",
        {{"settings", {{"method", "POST"}, {"url", "/fail"}, {"script", "function ParseHandle(d) {\n  throw new Error('boom ' + d);\n}"}}},
         {"tags", {{{"id", "hum"}}}}}},
       {"devices", {{{"id", "sensor-3"}}}}});
  RunDriver(start);
  fs::create_directories(dir_ / "client");
  std::ofstream(dir_ / "start.json") << start.dump();
  auto offline = [&](const std::string& url, const std::string& payload) {
    ChildProcess tool(DRIVER_COAP_TRY_BINARY,
                      {"--start", "start.json", "--url", url, "--project", project_, "--payload", payload},
                      dir_.string(), {}, (dir_ / "client").string());
    EXPECT_NE(tool.Wait(), -1);
    return std::make_pair(tool.Stdout(), tool.Stderr());
  };

  // The default script: the point and the reply.
  const std::string reply = CoapClient({"-m", "post", "-e", kPayload, Uri("sensors")});
  auto messages = subscriber_->WaitFor(1);
  ASSERT_EQ(messages.size(), 1u);
  auto [out, err] = offline("/sensors", kPayload);
  std::istringstream lines(out);
  std::string publish, answer, rest;
  std::getline(lines, publish);
  std::getline(lines, answer);
  std::getline(lines, rest);
  ASSERT_TRUE(publish.starts_with("publish ")) << out << err;
  const size_t brace = publish.find(" {");
  EXPECT_EQ(publish.substr(8, brace - 8), messages[0].first);
  json offline_point = json::parse(publish.substr(brace + 1), nullptr, false);
  json driver_point = messages[0].second;
  ASSERT_TRUE(offline_point.is_object()) << publish;
  offline_point.erase("time");
  driver_point.erase("time");
  EXPECT_EQ(offline_point, driver_point);
  EXPECT_EQ(answer + "\n", "reply 2.05 " + reply);
  EXPECT_EQ(rest, "");

  // A script that throws: no acknowledgement from either, the same line.
  mycoap::Message request;
  request.type = mycoap::kConfirmable;
  request.code = mycoap::kPost;
  request.messageId = 0x2345;
  request.options = {{mycoap::kUriPath, "fail"}};
  request.payload = "x";
  mycoap::test::Client udp;
  udp.Send(coap_port_, mycoap::Encode(request).value());
  EXPECT_EQ(udp.Receive(std::chrono::milliseconds(1500)), std::nullopt);
  ASSERT_TRUE(driver_->WaitForOutput("脚本ParseHandle执行错误,url:/fail,"));
  std::string driver_line;
  std::istringstream driver_lines(driver_->Stdout());
  for (std::string line; std::getline(driver_lines, line);) {
    if (line.find("脚本ParseHandle执行错误,url:/fail,") != std::string::npos) {
      driver_line = json::parse(line, nullptr, false).value("msg", "");
    }
  }
  EXPECT_EQ(driver_line, "脚本ParseHandle执行错误,url:/fail,Error: boom x at 2:3");
  std::tie(out, err) = offline("/fail", "x");
  EXPECT_EQ(out, "no reply: a device would get no acknowledgement and send the message again (see the log lines above)\n");
  EXPECT_NE(err.find("level=ERROR msg=\"" + driver_line + "\""), std::string::npos) << err;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(subscriber_->Count(), 1u);
}

// A UDP port on 127.0.0.1 nothing holds right now (or 0).
int FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    port = ntohs(local.sin_port);
  }
  ::close(fd);
  return port;
}

// Keyed devices over coaps: the key file (coap.dtls.pskFile) gives
// sensor-1 its key; its points arrive only over DTLS with that key, and a
// start whose keys no longer name it closes its session.
TEST_F(EndToEndTest, KeyedDeviceOverCoaps) {
  if (!fs::exists("/usr/bin/coap-client-openssl")) GTEST_SKIP() << "coap-client-openssl is not installed";
  const std::string secret = "s1-secret-7f3a";
  const fs::path keys = dir_ / "keys.txt";
  std::ofstream(keys) << "# identity key\nsensor-1 " << secret << "\n";
  RunDriver(StartConfig("/sensors", models::DefaultScript()), {{"COAP.DTLS.PSKFILE", keys.string()}});
  ASSERT_NE(coaps_port_, 0) << driver_->Stdout();
  fs::create_directories(dir_ / "client");

  // The right key: the script's reply comes back through the session and
  // the point reaches the broker.
  EXPECT_EQ(SecureClient("sensor-1", secret, {"-m", "post", "-e", kPayload, SecureUri("sensors")}),
            "设备sensor-1接收到数据\n");
  auto messages = subscriber_->WaitFor(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, fmt::format("data/{}/sensor-table/sensor-1", project_));
  EXPECT_EQ(messages[0].second["fields"], (json{{"hum", 40.5}, {"temp", 21.5}})) << messages[0].second;

  // The same device over plain UDP: its points are dropped, with a warning.
  CoapClient({"-m", "post", "-e", kPayload, Uri("sensors")});
  EXPECT_TRUE(driver_->WaitForOutput("coap: points for device sensor-1 from ")) << driver_->Stdout();
  EXPECT_NE(driver_->Stdout().find("dropped: the device has a key and the message came without DTLS"),
            std::string::npos);
  // sensor-1's session may not write sensor-2.
  SecureClient("sensor-1", secret,
               {"-m", "post", "-e", R"({"id":"sensor-2","device":{"tags":[{"id":"hum","value":3}]}})",
                SecureUri("sensors")});
  EXPECT_TRUE(driver_->WaitForOutput("coap: points for device sensor-2 dropped: DTLS identity sensor-1 may not write it"))
      << driver_->Stdout();
  // A wrong key: the handshake fails, nothing is handled.
  EXPECT_EQ(SecureClient("sensor-1", "not-the-key", {"-m", "post", "-e", kPayload, SecureUri("sensors")}, 5)
                .find("接收到数据"),
            std::string::npos);
  // What came after reached the broker; nothing of the above did.
  EXPECT_EQ(CoapClient({"-m", "post", "-e", R"({"id":"sensor-2","device":{"tags":[{"id":"hum","value":2}]}})",
                        Uri("sensors")}),
            "设备sensor-2接收到数据\n");
  messages = subscriber_->WaitFor(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].first, fmt::format("data/{}/sensor-table/sensor-2", project_));
  EXPECT_EQ(messages[1].second["fields"], (json{{"hum", 2.0}})) << messages[1].second;

  // A session that stays open, then a start whose key file no longer has
  // sensor-1: the session is closed, and a new handshake fails.
  mycoap::dtls::test::UdpClient session(coaps_port_, {"sensor-1", secret});
  ASSERT_TRUE(session.Handshake());
  mycoap::Message request;
  request.type = mycoap::kConfirmable;
  request.code = mycoap::kPost;
  request.messageId = 0x4242;
  request.token = "\x07";
  request.options = {{mycoap::kUriPath, "sensors"}};
  request.payload = R"({"id":"sensor-1","device":{"tags":[{"id":"hum","value":7}]}})";
  ASSERT_TRUE(session.Send(mycoap::Encode(request).value()));
  std::optional<std::string> ack = session.Receive();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(mycoap::Parse(*ack)->payload, "设备sensor-1接收到数据");
  EXPECT_EQ(subscriber_->WaitFor(3).size(), 3u);

  std::ofstream(keys, std::ios::trunc) << "sensor-9 another-key\n";
  driver::StartRequest restart;
  restart.set_request("keys-changed");
  restart.set_config(StartConfig("/sensors", models::DefaultScript()).dump());
  ASSERT_EQ(sim_.Send(restart), 1);
  ASSERT_TRUE(sim_.WaitForEvent([](const json& e) {
    return e.value("event", "") == "answer" && e.value("request", "") == "keys-changed";
  }));
  // The server's close_notify ends the session on the client's side.
  EXPECT_FALSE(session.Receive(std::chrono::seconds(10)).has_value());
  EXPECT_TRUE(session.Closed());
  request.messageId = 0x4243;
  session.Send(mycoap::Encode(request).value());
  mycoap::dtls::test::UdpClient again(coaps_port_, {"sensor-1", secret});
  EXPECT_FALSE(again.Handshake(std::chrono::seconds(5)));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(subscriber_->Count(), 3u);

  // The keys never reach the log (the driver runs at debug level).
  const std::string log = driver_->Stdout() + driver_->Stderr();
  EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_EQ(log.find("another-key"), std::string::npos);
}

// coap.plainUdp false: only the secure endpoint listens; nothing answers on
// the plain port.
TEST_F(EndToEndTest, PlainUdpOff) {
  if (!fs::exists("/usr/bin/coap-client-openssl")) GTEST_SKIP() << "coap-client-openssl is not installed";
  const int plain_port = FreeUdpPort();
  ASSERT_NE(plain_port, 0);
  json start = StartConfig("/sensors", models::DefaultScript());
  start["tables"][0]["devices"][0]["device"] = {{"settings", {{"psk", "hex:6b6579"}}}};  // the key "key"
  RunDriver(start, {{"COAP.PLAINUDP", "false"}, {"COAP.PORT", std::to_string(plain_port)}}, /*plain=*/false);
  ASSERT_NE(coaps_port_, 0);
  fs::create_directories(dir_ / "client");
  EXPECT_EQ(SecureClient("sensor-1", "key", {"-m", "post", "-e", kPayload, SecureUri("sensors")}),
            "设备sensor-1接收到数据\n");
  EXPECT_EQ(subscriber_->WaitFor(1).size(), 1u) << driver_->Stdout();

  EXPECT_EQ(driver_->Stdout().find("coap: listening on"), std::string::npos);
  mycoap::test::Client udp;
  udp.Send(plain_port, mycoap::Encode(mycoap::Message{mycoap::kConfirmable, mycoap::kPost, 1, "", {}, ""}).value());
  EXPECT_FALSE(udp.Receive(std::chrono::seconds(2)).has_value());
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(static_cast<uint16_t>(plain_port));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << "something holds the plain port";
  ::close(fd);
}

// Devices that send bodies longer than one block (Block1) and read replies
// longer than one block (Block2), as libcoap's client does: each body
// reaches the script whole and lands on the broker exactly once.
TEST_F(EndToEndTest, BlockWiseBodiesAndReplies) {
  const std::string script =
      "function ParseHandle(d) { var o = JSON.parse(d);"
      " return {Points: [{nodeID: o.id, tagID: 'hum', value: o.hum}],"
      " Ack: o.pad.length + ':' + new Array(o.ack + 1).join('a')} }";
  RunDriver(StartConfig("/sensors", script));
  fs::create_directories(dir_ / "client");
  size_t sent = 0;
  for (int block : {16, 64, 1024}) {
    for (size_t pad : {size_t{10}, size_t{4000}, size_t{60000}}) {
      SCOPED_TRACE(fmt::format("pad {} in blocks of {}", pad, block));
      const int hum = static_cast<int>(++sent);
      const size_t ack = pad == 4000 ? 5000 : 3;
      json body = {{"id", "sensor-1"}, {"hum", hum}, {"ack", ack}, {"pad", std::string(pad, 'p')}};
      const fs::path file = dir_ / "client" / "body.json";
      std::ofstream(file) << body.dump();
      std::string printed = CoapClient({"-m", "post", "-b", std::to_string(block), "-f", file.string(), Uri("sensors")});
      EXPECT_EQ(printed, fmt::format("{}:{}\n", pad, std::string(ack, 'a'))) << printed.substr(0, 200);
      auto messages = subscriber_->WaitFor(sent);
      ASSERT_EQ(messages.size(), sent);
      EXPECT_EQ(messages.back().second["fields"], (json{{"hum", hum}})) << messages.back().second;
    }
  }
  std::this_thread::sleep_for(500ms);  // a second copy of a point would have arrived by now
  EXPECT_EQ(subscriber_->Count(), sent);

  // A body past coap.maxBodySize (64 KiB) is refused and writes nothing.
  const fs::path large = dir_ / "client" / "large.json";
  std::ofstream(large) << json{{"id", "sensor-1"}, {"hum", 0}, {"pad", std::string(70000, 'p')}}.dump();
  EXPECT_NE(CoapClient({"-m", "post", "-b", "1024", "-f", large.string(), Uri("sensors")}).find("4.13"),
            std::string::npos);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(subscriber_->Count(), sent);
}

// The same path with the RabbitMQ backend: the driver publishes to the
// configured exchange (its points name none) with the topic parts joined by
// "." as routing key; a queue of the test's own, bound to that exchange,
// reads the point back.
class RabbitEndToEndTest : public EndToEndTest {
 protected:
  void SetUp() override {
    const char* host = std::getenv("DRIVER_TEST_RABBIT_HOST");
    const char* port = std::getenv("DRIVER_TEST_RABBIT_PORT");
    const char* user = std::getenv("DRIVER_TEST_RABBIT_USER");
    const char* password = std::getenv("DRIVER_TEST_RABBIT_PASSWORD");
    const char* vhost = std::getenv("DRIVER_TEST_RABBIT_VHOST");
    if (!host || !port || !user || !password || !vhost) {
      GTEST_SKIP() << "DRIVER_TEST_RABBIT_* not set (run scripts/test.sh)";
    }
    rabbit_.Type = "rabbit";
    rabbit_.Rabbit.Host = host;
    rabbit_.Rabbit.Port = std::atoi(port);
    rabbit_.Rabbit.Username = user;
    rabbit_.Rabbit.Password = password;
    rabbit_.Rabbit.VHost = vhost;
    Prepare();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string exchange = project_ + "-points";
    // Keys without a default are read from the configuration file only.
    std::ofstream(dir_ / "etc" / "config.yaml", std::ios::app)
        << fmt::format("mq:\n  rabbit:\n    vHost: {}\n    exchange: {}\n", rabbit_.Rabbit.VHost, exchange);
    brokerEnv_ = {{"MQ.TYPE", "rabbit"},
                  {"MQ.RABBIT.HOST", rabbit_.Rabbit.Host},
                  {"MQ.RABBIT.PORT", std::to_string(rabbit_.Rabbit.Port)},
                  {"MQ.RABBIT.USERNAME", rabbit_.Rabbit.Username},
                  {"MQ.RABBIT.PASSWORD", rabbit_.Rabbit.Password}};
    subscriber_ = std::make_unique<Subscriber>(
        rabbit_, project_, mq::WithQueue(mq::WithExchange(context::Context(), exchange), project_ + "-observer"));
  }
  mq::Config rabbit_;
};

TEST_F(RabbitEndToEndTest, DeviceToRabbitMQ) {
  RunDriver(StartConfig("/sensors", models::DefaultScript()));
  fs::create_directories(dir_ / "client");

  EXPECT_EQ(CoapClient({"-m", "post", "-e", kPayload, Uri("sensors")}), "设备sensor-1接收到数据\n");
  auto messages = subscriber_->WaitFor(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, fmt::format("data.{}.sensor-table.sensor-1", project_));
  EXPECT_EQ(messages[0].second["fields"], (json{{"hum", 40.5}, {"temp", 21.5}})) << messages[0].second;
  EXPECT_EQ(messages[0].second["id"], "sensor-1");
  EXPECT_NE(driver_->Stdout().find("RabbitMQ 已连接 amqp://"), std::string::npos) << driver_->Stdout();
  EXPECT_EQ(driver_->Stdout().find(rabbit_.Rabbit.Password), std::string::npos);

  driver_->Signal(SIGTERM);
  EXPECT_EQ(driver_->Wait(), 0);
  EXPECT_NE(driver_->Stdout().find("\"msg\":\"stop\""), std::string::npos);
}

// The same path with the Kafka backend against the Kafka test cluster; the
// point is read back by a consumer of the test's own.
class KafkaEndToEndTest : public EndToEndTest {
 protected:
  void SetUp() override {
    const char* brokers = std::getenv("DRIVER_TEST_KAFKA_BROKERS");
    if (brokers == nullptr || *brokers == '\0') {
      GTEST_SKIP() << "DRIVER_TEST_KAFKA_BROKERS not set (run scripts/test.sh)";
    }
    brokers_ = brokers;
    Prepare();
    if (IsSkipped() || HasFatalFailure()) return;
    brokerEnv_ = {{"MQ.TYPE", "kafka"}, {"MQ.KAFKA.BROKERS", brokers_}};
  }
  std::string brokers_;
};

TEST_F(KafkaEndToEndTest, DeviceToKafka) {
  RunDriver(StartConfig("/sensors", models::DefaultScript()));
  fs::create_directories(dir_ / "client");
  EXPECT_EQ(CoapClient({"-m", "post", "-e", kPayload, Uri("sensors")}), "设备sensor-1接收到数据\n");

  // Topic "data", the other parts as the key.
  auto peer = mq::kafkatest::Peer::Connect(brokers_);
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  const std::string key = fmt::format("{}/sensor-table/sensor-1", project_);
  auto record = (*peer)->Find("data", [&](const mq::kafkatest::Record& r) { return r.key == key; }, 60s);
  ASSERT_TRUE(record.ok()) << record.error().message() << "\n" << driver_->Stdout();
  const json point = json::parse(record->value, nullptr, false);
  EXPECT_EQ(point["fields"], (json{{"hum", 40.5}, {"temp", 21.5}})) << record->value;
  EXPECT_EQ(point["id"], "sensor-1");

  driver_->Signal(SIGTERM);
  EXPECT_EQ(driver_->Wait(), 0);
  EXPECT_NE(driver_->Stdout().find("关闭kafka客户端"), std::string::npos);
}

}  // namespace
