#include "sdk/mq/mqtt/mqtt_client.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include "sdk/logger/logger.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/mqtt/tests/mosquitto.h"

namespace mq {
namespace {

using testing::Mosquitto;
using testing::SharedBroker;
using testing::UniqueName;

// Generous bound for anything that crosses the broker; a passing run takes
// a fraction of it.
constexpr std::chrono::seconds kDeliveryBound(60);

struct Received {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

// Collects the messages a handler is given. Thread-safe.
class Inbox {
 public:
  Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts,
                  const std::string& payload) { Add({topic, parts, payload}); };
  }
  void Add(Received r) {
    {
      std::lock_guard l(mu_);
      got_.push_back(std::move(r));
    }
    cv_.notify_all();
  }
  // Waits until at least `n` messages arrived; false when the bound passes.
  bool WaitFor(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kDeliveryBound, [&] { return got_.size() >= n; });
  }
  std::vector<Received> Snapshot() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> got_;  // guarded by mu_
};

// Records the connection events a callback sees. Thread-safe.
class Recorder : public Callback {
 public:
  errors::Error Connect(MQ&) override { return add("Connect"); }
  errors::Error Lost(MQ&) override { return add("Lost"); }

  // Waits until `n` events were recorded; false when the bound passes.
  bool WaitFor(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kDeliveryBound, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> Events() {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  errors::Error add(const char* what) {
    {
      std::lock_guard l(mu_);
      events_.push_back(what);
    }
    cv_.notify_all();
    return {};
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;  // guarded by mu_
};

// The process log goes to a file so that tests can read the records back.
// Installed once per process; a death test's child inherits the parent's
// file through the environment.
const std::string& logFile() {
  static const std::string* path = [] {
    const char* inherited = std::getenv("MQ_TEST_LOG_FILE");
    auto* p = new std::string(inherited != nullptr ? inherited
                                                   : "/tmp/mq-mqtt-test-" +
                                                         std::to_string(::getpid()) + ".log");
    if (inherited == nullptr) {
      std::remove(p->c_str());
      ::setenv("MQ_TEST_LOG_FILE", p->c_str(), 1);
      std::atexit([] { std::remove(std::getenv("MQ_TEST_LOG_FILE")); });
    }
    logger::Config config;
    config.Level = 4;
    config.Format = "json";
    config.Output = "file";
    config.OutputFile = *p;
    logger::InitLogger(config);
    return p;
  }();
  return *path;
}

struct LogRecord {
  std::string level;
  std::string msg;
};

std::vector<LogRecord> readLog() {
  std::vector<LogRecord> out;
  std::ifstream in(logFile());
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    out.push_back({j.value("level", ""), j.value("msg", "")});
  }
  return out;
}

size_t countRecords(const std::vector<LogRecord>& records, const std::string& level,
                    const std::string& prefix) {
  size_t n = 0;
  for (const LogRecord& r : records) {
    if (r.level == level && r.msg.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

#define REQUIRE_SHARED_BROKER(config)                                                   \
  auto config##_opt = SharedBroker();                                                   \
  if (!config##_opt) GTEST_SKIP() << "DRIVER_TEST_MQTT_* not set (run scripts/test.sh)"; \
  const MQTTConfig config = *config##_opt

// Tests that stop and restart a broker start their own; they run in the same
// environment as the shared-broker tests.
#define REQUIRE_OWN_BROKER(broker, extraConf)                                           \
  if (!SharedBroker()) GTEST_SKIP() << "DRIVER_TEST_MQTT_* not set (run scripts/test.sh)"; \
  auto broker##_made = Mosquitto::Create(extraConf);                                    \
  ASSERT_TRUE(broker##_made.ok()) << broker##_made.error().message();                   \
  std::unique_ptr<Mosquitto> broker = std::move(broker##_made).value();                 \
  {                                                                                     \
    errors::Error start_err = broker->Start();                                          \
    ASSERT_TRUE(start_err.ok()) << start_err.message();                                 \
  }

Queue mustConnect(const MQTTConfig& config) {
  auto queue = NewMQTTClient(config);
  EXPECT_TRUE(queue.ok()) << queue.error().message();
  if (!queue.ok()) return {};
  return std::move(queue).value();
}

TEST(MQTTClientTest, RoundTripJoinsTopicPartsAndSplitsWithSplitN) {
  REQUIRE_SHARED_BROKER(config);
  Inbox two, none, all;  // handlers must outlive the queue
  Queue q = mustConnect(config);
  ASSERT_NE(q.mq, nullptr);
  const std::string root = UniqueName("d");
  const context::Context ctx;

  ASSERT_TRUE(q.mq->Consume(ctx, {root, "+", "t", "#"}, 2, two.handler()).ok());
  ASSERT_TRUE(q.mq->Consume(ctx, {root, "zero"}, 0, none.handler()).ok());
  ASSERT_TRUE(q.mq->Consume(ctx, {root, "every", "+"}, -1, all.handler()).ok());

  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(q.mq->Publish(ctx, {root, "p", "t", "x"}, "hello").ok());
  ASSERT_TRUE(q.mq->Publish(ctx, {root, "zero"}, binary).ok());
  ASSERT_TRUE(q.mq->Publish(ctx, {root, "every", "level"}, "").ok());

  ASSERT_TRUE(two.WaitFor(1));
  ASSERT_TRUE(none.WaitFor(1));
  ASSERT_TRUE(all.WaitFor(1));
  Received r = two.Snapshot().at(0);
  EXPECT_EQ(r.topic, root + "/p/t/x");
  EXPECT_EQ(r.parts, (std::vector<std::string>{root, "p/t/x"}));
  EXPECT_EQ(r.payload, "hello");
  r = none.Snapshot().at(0);
  EXPECT_EQ(r.topic, root + "/zero");
  EXPECT_TRUE(r.parts.empty());
  EXPECT_EQ(r.payload, binary);
  r = all.Snapshot().at(0);
  EXPECT_EQ(r.parts, (std::vector<std::string>{root, "every", "level"}));
  EXPECT_EQ(r.payload, "");
  q.cleanup();
}

// Observes the wire with a plain client: QoS 0 and nothing retained.
TEST(MQTTClientTest, PublishesAtQoS0WithoutRetain) {
  REQUIRE_SHARED_BROKER(config);
  Queue q = mustConnect(config);
  ASSERT_NE(q.mq, nullptr);
  const std::string root = UniqueName("qos");
  const context::Context ctx;

  mqtt::async_client observer("tcp://" + config.Host + ":" + std::to_string(config.Port),
                              UniqueName("observer"));
  mqtt::connect_options opts;
  opts.set_user_name(config.Username);
  opts.set_password(config.Password);
  opts.set_mqtt_version(MQTTVERSION_3_1_1);
  observer.start_consuming();
  observer.connect(opts)->wait();
  observer.subscribe(root + "/#", 2)->wait();  // delivered QoS = published QoS

  ASSERT_TRUE(q.mq->Publish(ctx, {root, "a", "b", "c"}, "first").ok());
  mqtt::const_message_ptr m;
  ASSERT_TRUE(observer.try_consume_message_for(&m, std::chrono::seconds(60)));
  EXPECT_EQ(m->get_topic(), root + "/a/b/c");
  EXPECT_EQ(m->get_qos(), 0);
  EXPECT_EQ(m->get_payload_str(), "first");

  // A retained message would reach a new subscription before anything else.
  observer.unsubscribe(root + "/#")->wait();
  observer.subscribe(root + "/#", 2)->wait();
  ASSERT_TRUE(q.mq->Publish(ctx, {root, "marker"}, "second").ok());
  ASSERT_TRUE(observer.try_consume_message_for(&m, std::chrono::seconds(60)));
  EXPECT_EQ(m->get_topic(), root + "/marker");
  EXPECT_FALSE(m->is_retained());
  observer.disconnect()->wait();
  q.cleanup();
}

TEST(MQTTClientTest, UnSubscriptionEndsDeliveryToThatFilterOnly) {
  REQUIRE_SHARED_BROKER(config);
  Inbox dropped, kept;
  Queue q = mustConnect(config);
  ASSERT_NE(q.mq, nullptr);
  const std::string root = UniqueName("unsub");
  const context::Context ctx;

  ASSERT_TRUE(q.mq->Consume(ctx, {root, "dropped"}, -1, dropped.handler()).ok());
  ASSERT_TRUE(q.mq->Consume(ctx, {root, "kept"}, -1, kept.handler()).ok());
  ASSERT_TRUE(q.mq->UnSubscription(ctx, {root, "dropped"}).ok());

  // Messages arrive in publishing order, so once the second one is in, the
  // first one has been passed over.
  ASSERT_TRUE(q.mq->Publish(ctx, {root, "dropped"}, "1").ok());
  ASSERT_TRUE(q.mq->Publish(ctx, {root, "kept"}, "2").ok());
  ASSERT_TRUE(kept.WaitFor(1));
  EXPECT_TRUE(dropped.Snapshot().empty());
  q.cleanup();
}

TEST(MQTTClientTest, WrongPasswordFailsTheConstructor) {
  REQUIRE_SHARED_BROKER(config);
  MQTTConfig wrong = config;
  wrong.Password = config.Password + "-wrong";
  auto queue = NewMQTTClient(wrong);
  ASSERT_FALSE(queue.ok());
  EXPECT_FALSE(queue.error().message().empty());
  std::printf("wrong password: %s\n", queue.error().message().c_str());
}

TEST(MQTTClientTest, UnreachableBrokerFailsWithoutQueue) {
  MQTTConfig config;
  config.Host = "127.0.0.1";
  config.Port = testing::FreePort();
  auto queue = NewMQTTClient(config);
  ASSERT_FALSE(queue.ok());
  EXPECT_NE(queue.error().message().find("MQTT error"), std::string::npos)
      << queue.error().message();
}

TEST(MQTTClientTest, OperationsAfterCleanupFailWithoutReachingTheBroker) {
  REQUIRE_SHARED_BROKER(config);
  Queue q = mustConnect(config);
  ASSERT_NE(q.mq, nullptr);
  q.cleanup();
  q.cleanup();  // a second call does nothing
  const context::Context ctx;
  errors::Error err = q.mq->Publish(ctx, {"after", "cleanup"}, "x");
  EXPECT_FALSE(err.ok());
  std::printf("publish after cleanup: %s\n", err.message().c_str());
  EXPECT_FALSE(q.mq->Consume(ctx, {"after", "cleanup"}, -1, [](auto&, auto&, auto&) {}).ok());
}

// The configured keep-alive, time-out and protocol version are carried but
// the connection always uses 60 s, level 4, a clean session and a
// broker-assigned identifier. The broker's log shows what it was sent.
TEST(MQTTClientTest, ConnectsWithFixedOptionsWhateverTheConfigurationSays) {
  REQUIRE_OWN_BROKER(broker, "");
  MQTTConfig config = broker->Config();
  config.KeepAlive = 30;
  config.ConnectTimeout = 5;
  config.ProtocolVersion = 5;
  Queue q = mustConnect(config);
  ASSERT_NE(q.mq, nullptr);
  q.cleanup();
  broker->Stop();  // flushes the log
  const std::string log = broker->ReadLog();
  const std::string want = "(p2, c1, k60, u'" + config.Username + "')";
  EXPECT_NE(log.find(want), std::string::npos) << log;
  EXPECT_NE(log.find(" as auto-"), std::string::npos) << log;
  EXPECT_EQ(log.find("k30"), std::string::npos) << log;
}

// Subscribes again after every connection, as owners of this backend do:
// sessions are clean, so the broker forgets subscriptions with the connection.
class Resubscriber : public Callback {
 public:
  Resubscriber(std::vector<std::string> parts, Inbox& inbox)
      : parts_(std::move(parts)), inbox_(inbox) {}
  errors::Error Connect(MQ& mq) override {
    return mq.Consume(context::Context(), parts_, -1, inbox_.handler());
  }
  errors::Error Lost(MQ&) override { return {}; }

 private:
  const std::vector<std::string> parts_;
  Inbox& inbox_;
};

// A subscriber whose session the broker keeps across its restart, so that
// every message published after the restart reaches it, whichever client
// reconnects first.
class DurableSubscriber {
 public:
  DurableSubscriber(const MQTTConfig& config, const std::string& filter)
      : client_("tcp://127.0.0.1:" + std::to_string(config.Port), UniqueName("durable")) {
    mqtt::connect_options opts;
    opts.set_user_name(config.Username);
    opts.set_password(config.Password);
    opts.set_mqtt_version(MQTTVERSION_3_1_1);
    opts.set_clean_session(false);
    opts.set_automatic_reconnect(std::chrono::milliseconds(200), std::chrono::seconds(1));
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      inbox.Add({m->get_topic(), {}, m->get_payload_str()});
    });
    client_.connect(opts)->wait();
    client_.subscribe(filter, 1)->wait();
  }
  ~DurableSubscriber() {
    try {
      client_.disconnect()->wait();
    } catch (const mqtt::exception&) {
    }
  }
  Inbox inbox;

 private:
  mqtt::async_client client_;
};

TEST(MQTTClientTest, BrokerRestartIsReportedAndMessagesPublishedMeanwhileArrive) {
  const size_t logStart = readLog().size();
  REQUIRE_OWN_BROKER(broker, "persistence true\nqueue_qos0_messages true\n");
  MQTTConfig config = broker->Config();
  constexpr size_t kBuffer = 20;
  config.MaxBufferedMessages = kBuffer;
  const std::string root = UniqueName("outage");
  const context::Context ctx;

  DurableSubscriber subscriber(config, root + "/#");
  Inbox own;  // the queue's own subscription, renewed by a callback
  const std::vector<std::string> ownTopic = {root + "-own", "x"};
  Queue q = mustConnect(config);
  ASSERT_NE(q.mq, nullptr);
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  q.mq->Callback(std::make_shared<Resubscriber>(ownTopic, own));
  q.mq->Callback(first);
  q.mq->Callback(second);
  ASSERT_TRUE(q.mq->Consume(ctx, ownTopic, -1, own.handler()).ok());

  ASSERT_TRUE(q.mq->Publish(ctx, {root, "before"}, "0").ok());
  ASSERT_TRUE(subscriber.inbox.WaitFor(1));
  ASSERT_TRUE(q.mq->Publish(ctx, ownTopic, "own before").ok());
  ASSERT_TRUE(own.WaitFor(1));

  broker->Stop();
  ASSERT_TRUE(first->WaitFor(1));
  ASSERT_TRUE(second->WaitFor(1));

  // Held while the client reconnects; one more than the buffer holds fails.
  for (size_t i = 1; i <= kBuffer; ++i) {
    errors::Error err = q.mq->Publish(ctx, {root, "during"}, std::to_string(i));
    ASSERT_TRUE(err.ok()) << i << ": " << err.message();
  }
  errors::Error full = q.mq->Publish(ctx, {root, "during"}, "overflow");
  EXPECT_EQ(full.message(), kBufferFullError);

  ASSERT_TRUE(broker->Start().ok());
  ASSERT_TRUE(first->WaitFor(2));
  ASSERT_TRUE(second->WaitFor(2));
  EXPECT_EQ(first->Events(), (std::vector<std::string>{"Lost", "Connect"}));
  EXPECT_EQ(second->Events(), (std::vector<std::string>{"Lost", "Connect"}));

  ASSERT_TRUE(q.mq->Publish(ctx, {root, "after"}, "last").ok());
  ASSERT_TRUE(subscriber.inbox.WaitFor(kBuffer + 2));
  std::vector<Received> got = subscriber.inbox.Snapshot();
  ASSERT_EQ(got.size(), kBuffer + 2);
  EXPECT_EQ(got.front().payload, "0");
  for (size_t i = 1; i <= kBuffer; ++i) {
    EXPECT_EQ(got[i].topic, root + "/during");
    EXPECT_EQ(got[i].payload, std::to_string(i)) << "in publishing order";
  }
  EXPECT_EQ(got.back().payload, "last");

  // Dispatched in registration order: the subscription was renewed before
  // the recorders saw Connect.
  ASSERT_TRUE(q.mq->Publish(ctx, ownTopic, "own after").ok());
  ASSERT_TRUE(own.WaitFor(2));
  EXPECT_EQ(own.Snapshot().at(1).payload, "own after");

  q.cleanup();
  std::vector<LogRecord> records = readLog();
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(logStart));
  EXPECT_EQ(countRecords(records, "ERROR", "MQTT Lost错误: "), 1u);
  EXPECT_EQ(countRecords(records, "INFO", "MQTT 已连接"), 2u);
}

// Closing while the client is reconnecting ends the reconnection: Publish
// fails instead of holding messages that would never be sent.
TEST(MQTTClientTest, CleanupDuringAnOutageStopsBuffering) {
  REQUIRE_OWN_BROKER(broker, "");
  Queue q = mustConnect(broker->Config());
  ASSERT_NE(q.mq, nullptr);
  auto recorder = std::make_shared<Recorder>();
  q.mq->Callback(recorder);
  broker->Stop();
  ASSERT_TRUE(recorder->WaitFor(1));
  q.cleanup();
  const context::Context ctx;
  errors::Error err = q.mq->Publish(ctx, {"closed", "during", "outage"}, "x");
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message(), kBufferFullError);
  EXPECT_EQ(recorder->Events(), (std::vector<std::string>{"Lost"}));
}

// The test process runs client threads, so the death test re-executes the
// binary for its child instead of forking it.
TEST(MQTTClientDeathTest, CallbackErrorEndsTheProcess) {
  if (!SharedBroker()) GTEST_SKIP() << "DRIVER_TEST_MQTT_* not set (run scripts/test.sh)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  logFile();
  struct Failing : Callback {
    errors::Error Connect(MQ&) override { return {}; }
    errors::Error Lost(MQ&) override { return errors::New("不能继续"); }
  };
  auto body = [] {
    logFile();
    auto made = Mosquitto::Create();
    if (!made.ok() || !made.value()->Start().ok()) std::_Exit(3);
    std::unique_ptr<Mosquitto> broker = std::move(made).value();
    auto queue = NewMQTTClient(broker->Config());
    if (!queue.ok()) std::_Exit(4);
    queue->mq->Callback(std::make_shared<Failing>());
    broker.reset();  // stops the broker: the client loses its connection
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(5);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(1), "");
  bool found = false;
  for (const LogRecord& r : readLog()) {
    if (r.level == "ERROR" && r.msg == "lost callback err, 不能继续") found = true;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace mq
