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
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/coap/models/schema.h"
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
  // its CoAP listener has bound a port.
  void RunDriver(const json& start) {
    sim_.SetStartConfig(start.dump());
    std::map<std::string, std::string> env = {{"DRIVERGRPC.HOST", "127.0.0.1"},
                                              {"DRIVERGRPC.PORT", std::to_string(sim_.port())},
                                              {"PROJECT", project_},
                                              {"COAP.PORT", "0"},
                                              {"COAP.DTLS.PORT", "0"}};
    env.insert(brokerEnv_.begin(), brokerEnv_.end());
    driver_ = std::make_unique<ChildProcess>(DRIVER_COAP_BINARY, std::vector<std::string>{}, dir_.string(), env,
                                             (dir_ / "out").string());
    ASSERT_TRUE(driver_->WaitForOutput("coap: listening on ")) << driver_->Stdout();
    std::smatch m;
    std::string out = driver_->Stdout();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(coap: listening on [^ ]*:(\d+))"))) << out;
    coap_port_ = std::stoi(m[1]);
  }

  // libcoap's client: what it prints on standard output and error (the
  // reply's payload, or its code for an error reply).
  std::string CoapClient(const std::vector<std::string>& args) {
    ChildProcess client("/usr/bin/coap-client-notls", args, dir_.string(), {}, (dir_ / "client").string());
    EXPECT_NE(client.Wait(std::chrono::seconds(60)), -1) << "coap-client did not end";
    return client.Stdout() + client.Stderr();
  }
  std::string Uri(const std::string& path) const { return fmt::format("coap://127.0.0.1:{}/{}", coap_port_, path); }

  std::optional<mq::Config> broker_;
  std::map<std::string, std::string> brokerEnv_;  // the driver's broker settings
  std::string project_;
  fs::path dir_;
  simulator::PlatformSimulator sim_;
  std::unique_ptr<Subscriber> subscriber_;
  std::unique_ptr<ChildProcess> driver_;
  int coap_port_ = 0;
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
  EXPECT_EQ(subscriber_->WaitFor(3).size(), 3u);
  std::this_thread::sleep_for(500ms);  // a second point would have arrived by now
  EXPECT_EQ(subscriber_->Count(), 3u);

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
