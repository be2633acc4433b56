#include "sdk/mq/mqtt/mqtt_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/mq/internal/operation_limit.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/mqtt/tests/mosquitto.h"
#include "sdk/mq/mqtt/tests/test_client.h"
#include "sdk/mq/tests/support/captured_log.h"
#include "sdk/mq/tests/support/completions.h"
#include "sdk/mq/tests/support/delivery_bound.h"
#include "sdk/mq/tests/support/inbox.h"
#include "sdk/mq/tests/support/recorder.h"
#include "sdk/sync/mutex.h"
#include "sdk/sync/thread.h"
#include "tests/support/ports.h"

namespace mq {
namespace {

using concurrent::CondVar;
using concurrent::Mutex;
using concurrent::MutexLock;
using testing::CaptureLog;
using testing::Completions;
using testing::Inbox;
using testing::kDeliveryBound;
using testing::LogRecord;
using testing::Matching;
using testing::Mosquitto;
using testing::ReadLog;
using testing::Received;
using testing::Recorder;
using testing::SharedBroker;
using testing::TestClient;
using testing::UniqueName;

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

std::unique_ptr<MQ> mustConnect(const MQTTConfig& config) {
  auto queue = NewMQTTClient(config);
  EXPECT_TRUE(queue.ok()) << queue.error().message();
  if (!queue.ok()) return {};
  return std::move(queue).value();
}

TEST(MQTTClientTest, RoundTripJoinsTopicPartsAndSplitsWithSplitN) {
  REQUIRE_SHARED_BROKER(config);
  Inbox two, none, all;  // handlers must outlive the queue
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  const std::string root = UniqueName("d");
  const context::Context ctx;

  ASSERT_TRUE(q->Consume(ctx, {root, "+", "t", "#"}, 2, two.handler()).ok());
  ASSERT_TRUE(q->Consume(ctx, {root, "zero"}, 0, none.handler()).ok());
  ASSERT_TRUE(q->Consume(ctx, {root, "every", "+"}, -1, all.handler()).ok());

  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(q->Publish(ctx, {root, "p", "t", "x"}, "hello").ok());
  ASSERT_TRUE(q->Publish(ctx, {root, "zero"}, binary).ok());
  ASSERT_TRUE(q->Publish(ctx, {root, "every", "level"}, "").ok());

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
  q->Close();
}

// Observes the wire with a plain client: the configured QoS, nothing
// retained.
TEST(MQTTClientTest, PublishesAtTheConfiguredQoSWithoutRetain) {
  REQUIRE_SHARED_BROKER(shared);
  for (uint64_t qos : {0u, 1u}) {
    SCOPED_TRACE(qos);
    MQTTConfig config = shared;
    config.Qos = qos;
    std::unique_ptr<MQ> q = mustConnect(config);
    ASSERT_NE(q, nullptr);
    const std::string root = UniqueName("qos");
    const context::Context ctx;

    auto observer = TestClient::Connect(config, {});
    ASSERT_TRUE(observer.ok()) << observer.error().message();
    // Delivered QoS = published QoS, up to the subscription's 2.
    ASSERT_TRUE((*observer)->Subscribe(root + "/#", 2).ok());

    ASSERT_TRUE(q->Publish(ctx, {root, "a", "b", "c"}, "first").ok());
    ASSERT_TRUE((*observer)->WaitFor(1, kDeliveryBound));
    testing::Message m = (*observer)->Messages().at(0);
    EXPECT_EQ(m.topic, root + "/a/b/c");
    EXPECT_EQ(m.qos, static_cast<int>(qos));
    EXPECT_EQ(m.payload, "first");

    // A retained message would reach a new subscription before anything else.
    ASSERT_TRUE((*observer)->Unsubscribe(root + "/#").ok());
    (*observer)->Clear();
    ASSERT_TRUE((*observer)->Subscribe(root + "/#", 2).ok());
    ASSERT_TRUE(q->Publish(ctx, {root, "marker"}, "second").ok());
    ASSERT_TRUE((*observer)->WaitFor(1, kDeliveryBound));
    m = (*observer)->Messages().at(0);
    EXPECT_EQ(m.topic, root + "/marker");
    EXPECT_FALSE(m.retain);
    q->Close();
  }
}

TEST(MQTTClientTest, UnSubscriptionEndsDeliveryToThatFilterOnly) {
  REQUIRE_SHARED_BROKER(config);
  Inbox dropped, kept;
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  const std::string root = UniqueName("unsub");
  const context::Context ctx;

  ASSERT_TRUE(q->Consume(ctx, {root, "dropped"}, -1, dropped.handler()).ok());
  ASSERT_TRUE(q->Consume(ctx, {root, "kept"}, -1, kept.handler()).ok());
  ASSERT_TRUE(q->UnSubscription(ctx, {root, "dropped"}).ok());

  // Messages arrive in publishing order, so once the second one is in, the
  // first one has been passed over.
  ASSERT_TRUE(q->Publish(ctx, {root, "dropped"}, "1").ok());
  ASSERT_TRUE(q->Publish(ctx, {root, "kept"}, "2").ok());
  ASSERT_TRUE(kept.WaitFor(1));
  EXPECT_TRUE(dropped.Snapshot().empty());
  q->Close();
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

TEST(MQTTClientTest, ARefusedNetworkThreadFailsTheConstructorAndTheNextOneConnects) {
  REQUIRE_SHARED_BROKER(config);
  concurrent::testing::FailThreadStarts(1, "mqtt-network");
  auto refused = NewMQTTClient(config);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "MQTT error: no thread for the connection: cannot start thread mqtt-network: Resource temporarily "
            "unavailable (injected)");
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->Publish(context::Context(), {"thread", "retry"}, "x").ok());
  q->Close();
}

TEST(MQTTClientTest, UnreachableBrokerFailsWithoutQueue) {
  MQTTConfig config;
  config.Host = "127.0.0.1";
  test_support::ClosedPort closed;
  config.Port = closed.port();
  auto queue = NewMQTTClient(config);
  ASSERT_FALSE(queue.ok());
  EXPECT_NE(queue.error().message().find("MQTT error"), std::string::npos)
      << queue.error().message();
}

TEST(MQTTClientTest, OperationsAfterCleanupFailWithoutReachingTheBroker) {
  REQUIRE_SHARED_BROKER(config);
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  q->Close();
  q->Close();  // a second call does nothing
  const context::Context ctx;
  errors::Error err = q->Publish(ctx, {"after", "cleanup"}, "x");
  EXPECT_FALSE(err.ok());
  std::printf("publish after cleanup: %s\n", err.message().c_str());
  EXPECT_FALSE(q->Consume(ctx, {"after", "cleanup"}, -1, [](auto&, auto&, auto&) {}).ok());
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
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  q->Close();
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

// A subscriber whose session the broker keeps across a stall or a restart
// (with persistence), so that every message published at QoS 1, and every
// QoS 0 message the broker queues for it, reaches it whichever client
// reconnects first.
std::unique_ptr<TestClient> durableSubscriber(const MQTTConfig& config, const std::string& filter,
                                              bool keepMessages = true) {
  TestClient::Options options;
  options.clientId = UniqueName("durable");
  options.cleanSession = false;
  options.keepMessages = keepMessages;
  auto made = TestClient::Connect(config, options);
  EXPECT_TRUE(made.ok()) << made.error().message();
  if (!made.ok()) return nullptr;
  errors::Error err = (*made)->Subscribe(filter, 1);
  EXPECT_TRUE(err.ok()) << err.message();
  return std::move(made).value();
}

TEST(MQTTClientTest, BrokerRestartIsReportedAndMessagesPublishedMeanwhileArrive) {
  const size_t logStart = ReadLog().size();
  REQUIRE_OWN_BROKER(broker, "persistence true\nqueue_qos0_messages true\n");
  MQTTConfig config = broker->Config();
  constexpr size_t kBuffer = 20;
  config.MaxBufferedMessages = kBuffer;
  const std::string root = UniqueName("outage");
  const context::Context ctx;

  std::unique_ptr<TestClient> subscriber = durableSubscriber(config, root + "/#");
  ASSERT_NE(subscriber, nullptr);
  Inbox own;  // the queue's own subscription, renewed by a callback
  const std::vector<std::string> ownTopic = {root + "-own", "x"};
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  q->Callback(std::make_shared<Resubscriber>(ownTopic, own));
  q->Callback(first);
  q->Callback(second);
  ASSERT_TRUE(q->Consume(ctx, ownTopic, -1, own.handler()).ok());

  ASSERT_TRUE(q->Publish(ctx, {root, "before"}, "0").ok());
  ASSERT_TRUE(subscriber->WaitFor(1, kDeliveryBound));
  ASSERT_TRUE(q->Publish(ctx, ownTopic, "own before").ok());
  ASSERT_TRUE(own.WaitFor(1));

  broker->Stop();
  ASSERT_TRUE(first->WaitFor(1));
  ASSERT_TRUE(second->WaitFor(1));

  // Held while the client reconnects; one more than the buffer holds fails.
  for (size_t i = 1; i <= kBuffer; ++i) {
    errors::Error err = q->Publish(ctx, {root, "during"}, std::to_string(i));
    ASSERT_TRUE(err.ok()) << i << ": " << err.message();
  }
  errors::Error full = q->Publish(ctx, {root, "during"}, "overflow");
  EXPECT_EQ(full.message(), kBufferFullError);

  ASSERT_TRUE(broker->Start().ok());
  ASSERT_TRUE(first->WaitFor(2));
  ASSERT_TRUE(second->WaitFor(2));
  EXPECT_EQ(first->Events(), (std::vector<std::string>{"Lost", "Connect"}));
  EXPECT_EQ(second->Events(), (std::vector<std::string>{"Lost", "Connect"}));

  ASSERT_TRUE(q->Publish(ctx, {root, "after"}, "last").ok());
  ASSERT_TRUE(subscriber->WaitFor(kBuffer + 2, kDeliveryBound));
  std::vector<testing::Message> got = subscriber->Messages();
  ASSERT_EQ(got.size(), kBuffer + 2);
  EXPECT_EQ(got.front().payload, "0");
  for (size_t i = 1; i <= kBuffer; ++i) {
    EXPECT_EQ(got[i].topic, root + "/during");
    EXPECT_EQ(got[i].payload, std::to_string(i)) << "in publishing order";
  }
  EXPECT_EQ(got.back().payload, "last");

  // Dispatched in registration order: the subscription was renewed before
  // the recorders saw Connect.
  ASSERT_TRUE(q->Publish(ctx, ownTopic, "own after").ok());
  ASSERT_TRUE(own.WaitFor(2));
  EXPECT_EQ(own.Snapshot().at(1).payload, "own after");

  q->Close();
  std::vector<LogRecord> records = ReadLog();
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(logStart));
  EXPECT_EQ(Matching(records, "ERROR", "MQTT Lost错误: ").size(), 1u);
  EXPECT_EQ(Matching(records, "INFO", "MQTT 已连接").size(), 2u);
}

// The records logged since `from` (an index into ReadLog) at `level` whose
// text starts with `prefix`, waiting until there are at least `n` of them or
// the bound passes.
std::vector<LogRecord> waitForLog(size_t from, const std::string& level, const std::string& prefix, size_t n) {
  const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kDeliveryBound;
  while (true) {
    std::vector<LogRecord> records = ReadLog();
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(std::min(from, records.size())));
    std::vector<LogRecord> found = Matching(records, level, prefix);
    if (found.size() >= n || std::chrono::steady_clock::now() > deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The broker refuses the client's reconnections (its password was changed
// while it was down): each refusal is logged with the broker's reason code,
// and the client connects again once the broker takes the password again.
TEST(MQTTClientTest, RefusedReconnectionsAreLoggedWithTheBrokersReason) {
  CaptureLog();
  REQUIRE_OWN_BROKER(broker, "");
  const MQTTConfig config = broker->Config();
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  auto recorder = std::make_shared<Recorder>();
  q->Callback(recorder);
  const size_t logStart = ReadLog().size();

  broker->Stop();
  ASSERT_TRUE(recorder->WaitFor(1));
  ASSERT_TRUE(broker->SetPassword(config.Password + "-changed").ok());
  ASSERT_TRUE(broker->Start().ok());
  const std::vector<LogRecord> refused = waitForLog(logStart, "WARN", "MQTT 重连被拒绝", 1);
  ASSERT_FALSE(refused.empty()) << "no refusal was logged";
  EXPECT_EQ(refused.front().msg, "MQTT 重连被拒绝: 返回码 5 (Connection Refused: not authorised.)");
  for (const LogRecord& r : ReadLog()) EXPECT_EQ(r.msg.find(config.Password), std::string::npos) << r.msg;

  broker->Stop();
  ASSERT_TRUE(broker->SetPassword(config.Password).ok());
  ASSERT_TRUE(broker->Start().ok());
  ASSERT_TRUE(recorder->WaitFor(2));
  EXPECT_EQ(recorder->Events(), (std::vector<std::string>{"Lost", "Connect"}));
  ASSERT_TRUE(q->Publish(context::Context(), {UniqueName("refused"), "after"}, "x").ok());
  q->Close();
}

// At QoS 1 MaxBufferedMessages bounds only what waits for a connection. On
// a live connection more publishers than that publish at once, none
// refused; while the client reconnects, the messages it holds stop at the
// bound (the others fail at once) and are delivered after the reconnection.
TEST(MQTTClientTest, QoS1BufferBoundsOnlyWhatWaitsForAConnection) {
  REQUIRE_OWN_BROKER(broker, "");
  MQTTConfig config = broker->Config();
  config.Qos = 1;
  constexpr uint64_t kBuffer = 2;
  config.MaxBufferedMessages = kBuffer;
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  auto recorder = std::make_shared<Recorder>();
  q->Callback(recorder);
  const std::string root = UniqueName("inflight");
  const context::Context ctx;

  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  Mutex mu;
  CondVar cv;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        errors::Error err = q->Publish(ctx, {root, "live"}, std::to_string(t) + "-" + std::to_string(i));
        if (err.ok()) continue;
        MutexLock l(&mu);
        failures.push_back(err.message());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  threads.clear();
  {
    MutexLock l(&mu);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kThreads * kEach
                                  << " publications on a live connection failed, e.g. " << failures.front();
    failures.clear();
  }

  broker->Stop();
  ASSERT_TRUE(recorder->WaitFor(1));
  // Each accepted one waits for the broker; the others fail at once.
  constexpr int kTries = 5;
  std::atomic<int> delivered{0};
  for (int t = 0; t < kTries; ++t) {
    threads.emplace_back([&, t] {
      errors::Error err = q->Publish(ctx, {root, "outage"}, std::to_string(t));
      if (err.ok()) {
        ++delivered;
        return;
      }
      MutexLock l(&mu);
      failures.push_back(err.message());
      cv.SignalAll();
    });
  }
  {
    MutexLock l(&mu);
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryBound;
    while (failures.size() < kTries - kBuffer && !cv.WaitWithDeadline(&mu, deadline)) {
    }
    EXPECT_EQ(failures, std::vector<std::string>(kTries - kBuffer, std::string(kBufferFullError)));
  }
  ASSERT_TRUE(broker->Start().ok());
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(delivered.load(), static_cast<int>(kBuffer));
  q->Close();
}

// Closing while the client is reconnecting ends the reconnection: Publish
// fails instead of holding messages that would never be sent.
TEST(MQTTClientTest, CleanupDuringAnOutageStopsBuffering) {
  REQUIRE_OWN_BROKER(broker, "");
  std::unique_ptr<MQ> q = mustConnect(broker->Config());
  ASSERT_NE(q, nullptr);
  auto recorder = std::make_shared<Recorder>();
  q->Callback(recorder);
  broker->Stop();
  ASSERT_TRUE(recorder->WaitFor(1));
  q->Close();
  const context::Context ctx;
  errors::Error err = q->Publish(ctx, {"closed", "during", "outage"}, "x");
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message(), kBufferFullError);
  EXPECT_EQ(recorder->Events(), (std::vector<std::string>{"Lost"}));
}

// Publishes numbered messages from a few threads, one every 2 ms each, until
// stopped, and remembers which ones Publish accepted and how the others
// failed. A `padding` of n bytes follows each number. Thread-safe.
class SteadyPublisher {
 public:
  SteadyPublisher(MQ& mq, std::string root, int threads, size_t padding = 0)
      : mq_(mq), root_(std::move(root)), padding_(padding, '.') {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, t] { run(t); });
    }
  }
  ~SteadyPublisher() { Stop(); }

  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Waits until at least `n` publications failed; false when the bound passes.
  bool WaitForFailures(size_t n, std::chrono::nanoseconds bound) {
    MutexLock l(&mu_);
    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + bound;
    while (errors_.size() < n) {
      if (cv_.WaitWithDeadline(&mu_, deadline) && errors_.size() < n) return false;
    }
    return true;
  }
  std::set<std::string> Accepted() {
    MutexLock l(&mu_);
    return accepted_;
  }
  std::vector<std::string> Errors() {
    MutexLock l(&mu_);
    return errors_;
  }

 private:
  void run(int t) {
    const context::Context ctx;
    for (int i = 0; !stop_; ++i) {
      const std::string payload = std::to_string(t) + "-" + std::to_string(i);
      errors::Error err = mq_.Publish(ctx, {root_, "steady"}, payload + padding_);
      {
        MutexLock l(&mu_);
        if (err.ok()) {
          accepted_.insert(payload);
        } else {
          errors_.push_back(err.message());
        }
        cv_.SignalAll();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  MQ& mq_;
  const std::string root_;
  const std::string padding_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  Mutex mu_;
  CondVar cv_;
  std::set<std::string> accepted_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> errors_ ABSL_GUARDED_BY(mu_);
};

// Waits until `subscriber` has received every payload of `want`; returns
// those still missing when the bound passes.
std::set<std::string> missing(TestClient& subscriber, const std::set<std::string>& want) {
  const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kDeliveryBound;
  std::set<std::string> left = want;
  size_t seen = 0;
  while (true) {
    std::vector<testing::Message> got = subscriber.Messages();
    for (size_t i = seen; i < got.size(); ++i) left.erase(got[i].payload);
    seen = got.size();
    if (left.empty() || std::chrono::steady_clock::now() > deadline) return left;
    subscriber.WaitFor(seen + 1, std::chrono::seconds(1));
  }
}

// A broker that stops answering without closing its connections (SIGSTOP)
// under steady publishing. The client notices the stall while the broker is
// still frozen, long before two keep-alive periods; every Publish returns
// within its limit, also when large messages fill the socket; at QoS 1 the
// ones that wait out the limit fail with the time-out text, and every
// message Publish accepted reaches a subscriber once the broker runs again.
TEST(MQTTClientTest, StalledBrokerIsNoticedAndPublishStaysBounded) {
  struct Case {
    uint64_t qos;
    size_t padding;
  } const kCases[] = {{0, 0}, {0, 64 * 1024}, {1, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "qos " << c.qos << ", padding " << c.padding);
    REQUIRE_OWN_BROKER(broker, "max_queued_messages 0\n");
    MQTTConfig config = broker->Config();
    config.Qos = c.qos;
    const std::string root = UniqueName("stall");
    std::unique_ptr<TestClient> subscriber =
        durableSubscriber(config, root + "/#", /*keepMessages=*/c.qos == 1);
    ASSERT_NE(subscriber, nullptr);
    std::unique_ptr<MQ> q = mustConnect(config);
    ASSERT_NE(q, nullptr);
    auto recorder = std::make_shared<Recorder>();
    q->Callback(recorder);

    SteadyPublisher publisher(*q, root, 2, c.padding);
    ASSERT_TRUE(subscriber->WaitFor(10, kDeliveryBound));
    ASSERT_TRUE(broker->Freeze());
    // Noticed while frozen: the keep-alive alone would take up to 120 s.
    const bool noticed = recorder->WaitFor(1);
    bool timedOut = false;
    if (noticed && c.qos == 1) {
      // The publications waiting for their acknowledgement give up.
      timedOut = publisher.WaitForFailures(1, kDeliveryBound);
    }
    ASSERT_TRUE(broker->Thaw());
    ASSERT_TRUE(noticed) << "the stall went unnoticed";
    ASSERT_TRUE(recorder->WaitFor(2));
    EXPECT_EQ(recorder->Events(), (std::vector<std::string>{"Lost", "Connect"}));
    // A little more traffic over the new connection.
    const size_t before = subscriber->Count();
    ASSERT_TRUE(subscriber->WaitFor(before + 10, kDeliveryBound));
    publisher.Stop();

    const std::vector<std::string> errs = publisher.Errors();
    if (c.qos == 1) {
      EXPECT_TRUE(timedOut);
      for (const std::string& e : errs) EXPECT_EQ(e, kPublishTimeoutError);
    }
    if (c.qos == 1) {
      const std::set<std::string> accepted = publisher.Accepted();
      const std::set<std::string> left = missing(*subscriber, accepted);
      EXPECT_TRUE(left.empty()) << left.size() << " of " << accepted.size()
                                << " accepted messages never arrived, e.g. " << *left.begin();
    }
    std::printf("qos %d, padding %zu: %zu accepted, %zu failed%s%s\n", static_cast<int>(c.qos), c.padding,
                publisher.Accepted().size(), errs.size(), errs.empty() ? "" : ", e.g. ",
                errs.empty() ? "" : errs.front().c_str());
    q->Close();
  }
}

// The broker stops and starts again on the same port under steady QoS 1
// publishing: Lost then Connect, and every message that Publish accepted
// (before, during and after the outage) reaches a subscriber whose session
// the broker keeps on disk.
// A thread that waits on the queue's broker socket and reads it, as a
// CoAP receiving thread does (see CompletionSource), until stopped.
class ServingThread {
 public:
  explicit ServingThread(CompletionSource& source) : source_(source), thread_([this] { run(); }) {}
  ~ServingThread() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::thread::id Id() const { return id_; }

 private:
  void run() {
    source_.Serving(true);
    while (!stop_) {
      const CompletionSource::Socket s = source_.Current();
      pollfd p{s.fd, POLLIN, 0};
      if (::poll(&p, s.fd >= 0 ? 1 : 0, 20) > 0) source_.Serve();
    }
    source_.Serving(false);
  }

  CompletionSource& source_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  const std::thread::id id_ = thread_.get_id();
};

void restartAndDeliverEverything(bool served);

// With and without threads that read the acknowledgements for the client
// (the socket they wait on changes with the reconnection).
TEST(MQTTClientTest, QoS1DeliversEveryAcceptedMessageAcrossABrokerRestart) {
  for (bool served : {false, true}) {
    SCOPED_TRACE(served ? "served by two other threads" : "network thread alone");
    restartAndDeliverEverything(served);
    if (HasFatalFailure()) return;
  }
}

void restartAndDeliverEverything(bool served) {
  REQUIRE_OWN_BROKER(broker, "persistence true\nmax_queued_messages 0\n");
  MQTTConfig config = broker->Config();
  config.Qos = 1;
  const std::string root = UniqueName("restart");
  std::unique_ptr<TestClient> subscriber = durableSubscriber(config, root + "/#");
  ASSERT_NE(subscriber, nullptr);
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  auto recorder = std::make_shared<Recorder>();
  q->Callback(recorder);
  std::vector<std::unique_ptr<ServingThread>> serving;
  if (served) {
    ASSERT_NE(q->Completions(), nullptr);
    for (int i = 0; i < 2; ++i) serving.push_back(std::make_unique<ServingThread>(*q->Completions()));
  }

  SteadyPublisher publisher(*q, root, 4);
  ASSERT_TRUE(subscriber->WaitFor(20, kDeliveryBound));
  broker->Stop();
  ASSERT_TRUE(recorder->WaitFor(1));
  // Publications go on meanwhile; they wait in the client for the broker.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(broker->Start().ok());
  ASSERT_TRUE(recorder->WaitFor(2));
  EXPECT_EQ(recorder->Events(), (std::vector<std::string>{"Lost", "Connect"}));
  const size_t before = subscriber->Count();
  ASSERT_TRUE(subscriber->WaitFor(before + 20, kDeliveryBound));
  publisher.Stop();

  EXPECT_TRUE(publisher.Errors().empty()) << publisher.Errors().front();
  const std::set<std::string> accepted = publisher.Accepted();
  const std::set<std::string> left = missing(*subscriber, accepted);
  EXPECT_TRUE(left.empty()) << left.size() << " of " << accepted.size()
                            << " accepted messages never arrived, e.g. " << *left.begin();
  for (auto& t : serving) t->Stop();
  q->Close();
}

// Thousands of asynchronous publishes from two threads, a fifth of them
// made from inside another publish's done (as a CoAP reply may publish
// again): every done is called exactly once, in whatever order, and every
// message reaches a subscriber, at QoS 0 and at QoS 1.
TEST(MQTTClientTest, AsyncPublishesCompleteExactlyOnceEach) {
  REQUIRE_OWN_BROKER(broker, "max_queued_messages 0\n");
  for (uint64_t qos : {0u, 1u}) {
    SCOPED_TRACE(::testing::Message() << "qos " << qos);
    MQTTConfig config = broker->Config();
    config.Qos = qos;
    const std::string root = UniqueName("async");
    auto subscriber = TestClient::Connect(config, {});
    ASSERT_TRUE(subscriber.ok()) << subscriber.error().message();
    ASSERT_TRUE((*subscriber)->Subscribe(root + "/#", static_cast<int>(qos)).ok());
    std::unique_ptr<MQ> q = mustConnect(config);
    ASSERT_NE(q, nullptr);
    const context::Context ctx;

    constexpr size_t kDirect = 4000, kChained = 1000, kTotal = kDirect + kChained;
    Completions completions(kTotal);
    auto publish = [&](size_t i, PublishDone done) {
      q->PublishAsync(ctx, {root, "n"}, std::to_string(i), std::move(done));
    };
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        for (size_t i = t; i < kDirect; i += 2) {
          PublishDone done = completions.Done(i);
          if (i < kChained) {
            done = [&, i, first = std::move(done)](errors::Error err) {
              first(std::move(err));
              publish(kDirect + i, completions.Done(kDirect + i));
            };
          }
          publish(i, std::move(done));
        }
      });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(completions.WaitForAll()) << completions.Completed() << " of " << kTotal << " completed";
    EXPECT_EQ(completions.Tally(), (std::map<std::string, size_t>{{"", kTotal}}));
    ASSERT_TRUE((*subscriber)->WaitFor(kTotal, kDeliveryBound));
    std::set<std::string> payloads;
    for (const testing::Message& m : (*subscriber)->Messages()) payloads.insert(m.payload);
    EXPECT_EQ(payloads.size(), kTotal);
    q->Close();
    EXPECT_TRUE(completions.Repeated().empty()) << completions.Repeated().size() << " dones ran twice";
  }
}

// At QoS 1 threads that wait on the broker's socket read the PUBACKs
// themselves and the dones run on them; every publish still completes
// exactly once. A thread that says it serves and then never reads (busy
// elsewhere) holds nothing up: the network thread reads for it. At QoS 0
// there is nothing to read.
TEST(MQTTClientTest, ThreadsWaitingOnTheSocketReadTheAcknowledgements) {
  REQUIRE_SHARED_BROKER(shared);
  MQTTConfig config = shared;
  config.Qos = 0;
  std::unique_ptr<MQ> q0 = mustConnect(config);
  ASSERT_NE(q0, nullptr);
  EXPECT_EQ(q0->Completions(), nullptr);
  q0->Close();

  config.Qos = 1;
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  CompletionSource* source = q->Completions();
  ASSERT_NE(source, nullptr);
  const context::Context ctx;
  const std::string root = UniqueName("served");

  constexpr size_t kTotal = 2000;
  Completions completions(kTotal);
  Mutex mu;
  std::map<std::thread::id, size_t> ranOn;
  {
    ServingThread a(*source), b(*source);
    for (size_t i = 0; i < kTotal; ++i) {
      q->PublishAsync(ctx, {root, "n"}, std::to_string(i), [&, done = completions.Done(i)](errors::Error err) {
        {
          MutexLock l(&mu);
          ++ranOn[std::this_thread::get_id()];
        }
        done(std::move(err));
      });
    }
    ASSERT_TRUE(completions.WaitForAll()) << completions.Completed() << " of " << kTotal << " completed";
    MutexLock l(&mu);
    EXPECT_GT(ranOn[a.Id()] + ranOn[b.Id()], 0u) << "no done ran on a thread that waits on the socket";
  }
  EXPECT_EQ(completions.Tally(), (std::map<std::string, size_t>{{"", kTotal}}));
  EXPECT_TRUE(completions.Repeated().empty()) << completions.Repeated().size() << " dones ran twice";

  // Serving, and never reading.
  source->Serving(true);
  for (int i = 0; i < 50; ++i) {
    errors::Error err = q->Publish(ctx, {root, "busy"}, std::to_string(i));
    ASSERT_TRUE(err.ok()) << i << ": " << err.message();
  }
  source->Serving(false);
  q->Close();
}

// Sets the operation limit for one scope, and restores it.
class LimitForTest {
 public:
  explicit LimitForTest(std::chrono::nanoseconds limit) {
    if (limit.count() > 0) internal::testing::SetOperationLimit(limit);
  }
  ~LimitForTest() { internal::testing::SetOperationLimit(std::chrono::nanoseconds(0)); }
};

// At QoS 1 a publish completes with the broker's acknowledgement, and the
// thread that publishes never waits for it: to a frozen broker (SIGSTOP)
// PublishAsync returns at once and its done stays open until the broker
// answers again, or fails with the time-out once the bound passes: the
// call context's deadline, or the operation limit (30 s; shorter here)
// when the context sets none. Publish waits for the same outcome.
TEST(MQTTClientTest, QoS1PublishToAFrozenBrokerCompletesWhenItAnswersOrTheBoundPasses) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds contextDeadline;  // 0: none
    milliseconds limit;            // 0: the default
    bool thaw;                     // the broker answers again after a while
    bool sync;                     // Publish instead of PublishAsync
    std::string want;
  } const kCases[] = {
      {"the broker answers again", milliseconds(0), milliseconds(0), true, false, ""},
      {"the context's deadline passes", milliseconds(1500), milliseconds(0), false, false,
       std::string(kPublishTimeoutError)},
      {"the operation limit passes", milliseconds(0), milliseconds(1500), false, false,
       std::string(kPublishTimeoutError)},
      {"Publish waits for the same bound", milliseconds(1500), milliseconds(0), false, true,
       std::string(kPublishTimeoutError)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    REQUIRE_OWN_BROKER(broker, "");
    MQTTConfig config = broker->Config();
    config.Qos = 1;
    LimitForTest limit(c.limit);
    std::unique_ptr<MQ> q = mustConnect(config);
    ASSERT_NE(q, nullptr);
    const std::string root = UniqueName("frozen");
    ASSERT_TRUE(q->Publish(context::Context(), {root, "before"}, "x").ok());

    ASSERT_TRUE(broker->Freeze());
    auto [ctx, cancel] = c.contextDeadline.count() > 0 ? context::WithTimeout(context::Context(), c.contextDeadline)
                                                        : context::WithCancel(context::Context());
    Completions completions(1);
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::thread publisher;
    if (c.sync) {
      publisher = std::thread([&, ctx = ctx] { completions.Done(0)(q->Publish(ctx, {root, "frozen"}, "x")); });
    } else {
      q->PublishAsync(ctx, {root, "frozen"}, "x", completions.Done(0));
      EXPECT_FALSE(completions.Called(0)) << "PublishAsync waited for the broker";
    }
    // Cancelling the context is no deadline (the application cancels its
    // write context as soon as PublishAsync returns).
    cancel();
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_FALSE(completions.Called(0)) << "completed while the broker was frozen: " << completions.Outcome(0);
    if (c.thaw) {
      ASSERT_TRUE(broker->Thaw());
    }
    // Well within the 30 s the limit would otherwise allow, with room for a
    // loaded machine.
    const bool completed = completions.WaitFor(1, std::chrono::seconds(15));
    if (publisher.joinable()) publisher.join();
    ASSERT_TRUE(broker->Thaw());
    ASSERT_TRUE(completed) << "no outcome while the broker stayed frozen";
    EXPECT_EQ(completions.Outcome(0), c.want);
    if (!c.thaw) {
      EXPECT_GE(completions.At(0) - start, milliseconds(1500));
    }
    q->Close();
  }
}

// Close ends what is under way: publications to a frozen broker waiting for
// its acknowledgement have all completed, with the not-connected error, by
// the time Close returns, and none completes again later.
TEST(MQTTClientTest, CloseFailsEveryOutstandingPublish) {
  REQUIRE_OWN_BROKER(broker, "");
  MQTTConfig config = broker->Config();
  config.Qos = 1;
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  const std::string root = UniqueName("close");
  ASSERT_TRUE(broker->Freeze());
  constexpr size_t kPublishes = 1000;
  Completions completions(kPublishes);
  for (size_t i = 0; i < kPublishes; ++i) {
    q->PublishAsync(context::Context(), {root, "n"}, std::to_string(i), completions.Done(i));
  }
  EXPECT_EQ(completions.Completed(), 0u);
  q->Close();
  EXPECT_EQ(completions.Tally(),
            (std::map<std::string, size_t>{{"MQTT error [4]: The client is not currently connected.", kPublishes}}));
  // After Close, a publish fails at once.
  Completions after(1);
  q->PublishAsync(context::Context(), {root, "after"}, "x", after.Done(0));
  EXPECT_TRUE(after.Called(0));
  EXPECT_FALSE(after.Outcome(0).empty());
  ASSERT_TRUE(broker->Thaw());
  q.reset();
  EXPECT_TRUE(completions.Repeated().empty());
}

// The private broker's first start finds its port taken (as when another
// test picked the same free port a moment earlier) and moves to another one;
// after that, Stop and Start keep the port its clients know.
TEST(MosquittoHelperTest, FirstStartMovesOffATakenPortAndRestartsKeepTheirs) {
  // Close-on-exec, or the broker would inherit it and seem to listen.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int takenPort = ntohs(addr.sin_port);

  auto made = Mosquitto::Create("", true, takenPort);
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::unique_ptr<Mosquitto> broker = std::move(made).value();
  errors::Error err = broker->Start();
  ::close(taken);
  ASSERT_TRUE(err.ok()) << err.message();
  const int port = broker->port();
  EXPECT_NE(port, takenPort);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto client = TestClient::Connect(broker->Config(), {});
    ASSERT_TRUE(client.ok()) << client.error().message();
    client->reset();
    broker->Stop();
    err = broker->Start();
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(broker->port(), port);
  }
}

// The test process runs client threads, so the death test re-executes the
// binary for its child instead of forking it.
TEST(MQTTClientDeathTest, CallbackErrorEndsTheProcess) {
  if (!SharedBroker()) GTEST_SKIP() << "DRIVER_TEST_MQTT_* not set (run scripts/test.sh)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CaptureLog();
  struct Failing : Callback {
    errors::Error Connect(MQ&) override { return {}; }
    errors::Error Lost(MQ&) override { return errors::New("不能继续"); }
  };
  auto body = [] {
    CaptureLog();
    auto made = Mosquitto::Create();
    if (!made.ok() || !made.value()->Start().ok()) std::_Exit(3);
    std::unique_ptr<Mosquitto> broker = std::move(made).value();
    auto queue = NewMQTTClient(broker->Config());
    if (!queue.ok()) std::_Exit(4);
    (*queue)->Callback(std::make_shared<Failing>());
    broker.reset();  // stops the broker: the client loses its connection
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(5);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(1), "");
  bool found = false;
  for (const LogRecord& r : ReadLog()) {
    if (r.level == "ERROR" && r.msg == "lost callback err, 不能继续") found = true;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace mq
