/*
 * Runs the Kafka backend through the public MQ interface and checks the outcome from outside: a
 * Peer, a second client, reads records, partitions and committed offsets back from the cluster.
 * Tests on the shared cluster start with REQUIRE_CLUSTER and are skipped without one; tests that
 * freeze the cluster start a PrivateCluster instead. Work that finishes on other threads is
 * observed through the captured log, Inbox, Recorder and Completions, with waits that end at a
 * bound. Tests that read records back name their topics with UniqueName, so records of other tests
 * on the same cluster do not mix in.
 */
#include "sdk/mq/kafka/kafka_client.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "sdk/mq/internal/operation_limit.h"
#include "sdk/mq/kafka/tests/test_cluster.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/tests/support/captured_log.h"
#include "sdk/mq/tests/support/completions.h"
#include "sdk/mq/tests/support/inbox.h"
#include "sdk/mq/tests/support/recorder.h"
#include "sdk/mq/tests/support/stopped.h"
#include "sdk/sync/thread.h"
#include "tests/support/child_process.h"
#include "tests/support/ports.h"

namespace mq {
namespace {

using kafkatest::Peer;
using kafkatest::Record;
using kafkatest::SharedCluster;
using kafkatest::UniqueName;
using testing::CaptureLog;
using testing::Completions;
using testing::Inbox;
using testing::LogRecord;
using testing::ReadLog;
using testing::Received;
using testing::Recorder;
using Clock = std::chrono::steady_clock;

// Generous bound for anything that crosses the cluster (a first group join
// alone takes about 3 s); a passing run takes a fraction of it.
constexpr std::chrono::seconds kBound(60);

// Compares level and text in full, so it suits records whose wording is known completely; records
// that end in a varying member ID need waitForLogPrefix.
bool logHas(const std::string& level, const std::string& msg) {
  for (const LogRecord& r : ReadLog()) {
    if (r.level == level && r.msg == msg) return true;
  }
  return false;
}

// Reads the whole log again every 50 ms until a record starts with the prefix or kBound has
// passed. Records written before the call count too, so a caller may ask after the event.
bool waitForLogPrefix(const std::string& prefix) {
  const Clock::time_point deadline = Clock::now() + kBound;
  while (Clock::now() < deadline) {
    // rfind with position 0 can match only at the start of the text, which makes it a prefix test.
    for (const LogRecord& r : ReadLog()) {
      if (r.msg.rfind(prefix, 0) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Index of the first record whose text is `msg`, or -1.
long logIndex(const std::vector<LogRecord>& records, const std::string& msg) {
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].msg == msg) return static_cast<long>(i);
  }
  return -1;
}

// Joins the addresses in the comma-separated form Peer::Connect is given; an empty list yields an
// empty text.
std::string brokersText(const KafkaConfig& config) {
  std::string out;
  for (const std::string& b : config.Brokers) out += (out.empty() ? "" : ",") + b;
  return out;
}

// Declares a local copy named by the argument, which the test may change freely. GTEST_SKIP
// returns from the enclosing function, so the macro belongs directly in a test body: inside a
// helper it would leave only the helper. It expands to several statements and cannot be the body
// of an unbraced if.
#define REQUIRE_CLUSTER(config)                                                                 \
  CaptureLog();                                                                                 \
  auto config##_opt = SharedCluster();                                                          \
  if (!config##_opt) GTEST_SKIP() << "DRIVER_TEST_KAFKA_BROKERS not set (run scripts/test.sh)"; \
  KafkaConfig config = *config##_opt

// Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns one. A failure therefore yields null, and callers have to check the
// pointer before using it.
std::unique_ptr<MQ> mustConnect(const KafkaConfig& config) {
  auto queue = NewKafkaClient(config);
  EXPECT_TRUE(queue.ok()) << queue.error().message();
  if (!queue.ok()) return {};
  return std::move(queue).value();
}

// Null on failure, as with mustConnect, so the caller checks before use.
std::unique_ptr<Peer> mustPeer(const KafkaConfig& config) {
  auto peer = Peer::Connect(brokersText(config));
  EXPECT_TRUE(peer.ok()) << peer.error().message();
  if (!peer.ok()) return {};
  return std::move(peer).value();
}

// A new group starts at the newest offset of each partition once it has
// them; what is written before that is not read. Writes a probe (matching
// `keyForProbe`) to every partition until the subscription has received
// one from each, so everything written afterwards is read.
bool waitUntilConsuming(Peer& peer, const std::string& topic, int32_t partitions, const std::string& keyForProbe,
                        Inbox& inbox) {
  const Clock::time_point deadline = Clock::now() + kBound;
  // Holds the payload of each probe not yet seen. For 4 partitions it starts as "probe-0" to
  // "probe-3".
  std::set<std::string> missing;
  for (int32_t p = 0; p < partitions; ++p) missing.insert("probe-" + std::to_string(p));
  while (!missing.empty() && Clock::now() < deadline) {
    for (const std::string& probe : missing) {
      // "probe-" is 6 characters long, so substr(6) of "probe-3" is "3", the partition to write
      // to. Each round writes again to the partitions still missing, so the inbox can end up with
      // several copies of one probe, and tests that count messages must filter them out.
      errors::Error err = peer.ProduceTo(topic, std::stoi(probe.substr(6)), keyForProbe, probe, std::chrono::seconds(10));
      if (!err.ok()) return false;
    }
    // Gives the probes time to arrive before the next round writes more of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const Received& r : inbox.Snapshot()) missing.erase(r.payload);
  }
  return missing.empty();
}

TEST(KafkaClientTest, ConfigurationErrorsComeBeforeAnyConnection) {
  struct Case {
    std::vector<std::string> brokers;
    const char* version;
    const char* want;
    const char* cause;  // the wrapped error's text, when there is one
  };
  const Case kCases[] = {
      {{}, "", "kafka地址为空", nullptr},
      {{}, "abc", "kafka地址为空", nullptr},
      // "brokers: ',,'" in the file, or MQ.KAFKA.BROKERS=",," in the
      // environment: only empty entries.
      {{"", "", ""}, "", "kafka地址为空", nullptr},
      {{" ", "\t"}, "", "kafka地址为空", nullptr},
      {{"127.0.0.1:1"}, "abc", "解析kafka的version错误:invalid version `abc`: want dotted numbers such as 2.8.1 or 0.10.2.0",
       "invalid version `abc`: want dotted numbers such as 2.8.1 or 0.10.2.0"},
      {{"127.0.0.1:1"}, "2.8", "解析kafka的version错误:invalid version `2.8`: want dotted numbers such as 2.8.1 or 0.10.2.0",
       "invalid version `2.8`: want dotted numbers such as 2.8.1 or 0.10.2.0"},
  };
  // The backend's name has to be accepted in each of these spellings, with the same errors.
  for (const char* type : {"kafka", "Kafka", "KAFKA"}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(type) + " " + c.version);
      Config config;
      config.Type = type;
      config.Kafka.Brokers = c.brokers;
      config.Kafka.Version = c.version;
      auto queue = NewMQ(config);
      ASSERT_FALSE(queue.ok());
      EXPECT_EQ(queue.error().message(), c.want);
      // The wrapped message repeats the cause's text, so the cause is also checked on its own to
      // show that it stays reachable as a separate error.
      if (c.cause != nullptr) {
        EXPECT_EQ(queue.error().Cause().message(), c.cause);
      }
    }
  }
}

// Empty entries beside real addresses (a trailing comma, say) are ignored.
TEST(KafkaClientTest, EmptyBrokerEntriesAreIgnored) {
  REQUIRE_CLUSTER(config);
  // Places blank entries both before and after the real addresses, so neither a leading nor a
  // trailing one may spoil the broker list.
  std::vector<std::string> brokers = {"", " "};
  brokers.insert(brokers.end(), config.Brokers.begin(), config.Brokers.end());
  brokers.push_back("");
  config.Brokers = brokers;
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(q->Publish(context::Context(), {UniqueName("empty-entries"), "k"}, "x").ok());
  q->Close();
}

TEST(KafkaClientTest, UnreachableClusterFailsCreation) {
  CaptureLog();
  test_support::ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  Config config;
  config.Type = "kafka";
  config.Kafka.Brokers = {"127.0.0.1:" + std::to_string(closed.port())};
  auto queue = NewMQ(config);
  ASSERT_FALSE(queue.ok());
  // Only the prefix is fixed by the backend. What follows is librdkafka's text, either its report
  // that all brokers are down or the name of the last metadata error.
  EXPECT_EQ(queue.error().message().rfind("创建kafka客户端错误:", 0), 0u) << queue.error().message();
}

TEST(KafkaClientTest, FirstPartIsTheTopicAndTheRestTheKey) {
  REQUIRE_CLUSTER(config);
  std::unique_ptr<Peer> peer = mustPeer(config);
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_TRUE(peer && q);
  const std::string many = UniqueName("data");
  const std::string single = UniqueName("single");
  const context::Context ctx;
  ASSERT_TRUE(q->Publish(ctx, {many, "p", "t", "d"}, "payload-1").ok());
  // The explicit length 7 keeps the zero byte and what follows it. Built from the literal alone,
  // the string would end after "bin", and the test would not show that payloads are binary.
  ASSERT_TRUE(q->Publish(ctx, {many, "p"}, std::string("bin\0ary", 7)).ok());
  ASSERT_TRUE(q->Publish(ctx, {single}, "payload-2").ok());

  auto records = peer->Read(many, 2, kBound);
  ASSERT_TRUE(records.ok()) << records.error().message();
  // Keys can land on different partitions, and there is no fixed read order between partitions, so
  // the records are compared by key.
  std::map<std::string, std::string> byKey;
  for (const Record& r : *records) byKey[r.key] = r.value;
  EXPECT_EQ(byKey, (std::map<std::string, std::string>{{"p/t/d", "payload-1"}, {"p", std::string("bin\0ary", 7)}}));

  records = peer->Read(single, 1, kBound);
  ASSERT_TRUE(records.ok()) << records.error().message();
  EXPECT_EQ((*records)[0].key, single);  // a single part is the key too
  EXPECT_EQ((*records)[0].value, "payload-2");
  q->Close();
}

// The partitions come from the rules worked out by hand in
// partitioner_test.cc, for the 4 partitions the test cluster gives a topic.
TEST(KafkaClientTest, EachBalancerPutsKnownKeysOnTheirPartitions) {
  REQUIRE_CLUSTER(config);
  std::unique_ptr<Peer> peer = mustPeer(config);
  ASSERT_TRUE(peer);
  struct Key {
    std::vector<std::string> rest;  // parts after the topic
    std::string key;
    // The partition expected for the key under each of the three rules.
    int32_t hash, reference, crc;
  };
  // The row with an empty rest part publishes {topic, ""}, whose key is the empty text. That
  // differs from publishing {topic} alone, where the topic itself becomes the key.
  const Key kKeys[] = {
      {{"p", "t", "d"}, "p/t/d", 1, 3, 2},
      {{"a"}, "a", 0, 0, 3},
      {{"foobar"}, "foobar", 0, 0, 1},
      {{""}, "", 3, 1, 0},
      {{"data"}, "data", 3, 1, 3},
  };
  struct Balancer {
    const char* name;
    // Points to the column of Key that holds this balancer's expected partitions, so one loop
    // serves all rules. For "foobar", CRC32Balancer selects crc and expects partition 1, while
    // Hash selects hash and expects 0.
    int32_t Key::*want;
  };
  // The empty name and an unknown one both expect the hash column, which pins the fallback.
  const Balancer kBalancers[] = {
      {"Hash", &Key::hash},
      {"", &Key::hash},
      {"no-such-balancer", &Key::hash},
      {"ReferenceHash", &Key::reference},
      {"CRC32Balancer", &Key::crc},
  };
  // The balancer is fixed when a client is constructed, so each one gets a client of its own, and
  // a new topic to keep the records apart.
  for (const Balancer& b : kBalancers) {
    SCOPED_TRACE(b.name);
    KafkaConfig c = config;
    c.Balancer = b.name;
    c.Partition = 2;  // carried, changes nothing
    std::unique_ptr<MQ> q = mustConnect(c);
    ASSERT_TRUE(q);
    const std::string topic = UniqueName("balance");
    auto partitions = peer->Partitions(topic, kBound);
    ASSERT_TRUE(partitions.ok()) << partitions.error().message();
    // The expected columns hold only for 4 partitions. With another count the test stops here
    // instead of reporting a mismatch for key after key.
    ASSERT_EQ(*partitions, 4);
    for (const Key& k : kKeys) {
      std::vector<std::string> parts = {topic};
      parts.insert(parts.end(), k.rest.begin(), k.rest.end());
      ASSERT_TRUE(q->Publish(context::Context(), parts, k.key).ok());
    }
    auto records = peer->Read(topic, std::size(kKeys), kBound);
    ASSERT_TRUE(records.ok()) << records.error().message();
    for (const Key& k : kKeys) {
      SCOPED_TRACE("key " + k.key);
      // The value published is the key's own text, so a record can be found by its value while its
      // key remains something to verify.
      auto it = std::find_if(records->begin(), records->end(), [&](const Record& r) { return r.value == k.key; });
      ASSERT_NE(it, records->end());
      EXPECT_EQ(it->key, k.key);
      EXPECT_EQ(it->partition, k.*b.want);
    }
    q->Close();
  }
}

TEST(KafkaClientTest, RoundRobinSpreadsOneKeyOverThePartitionsInTurn) {
  REQUIRE_CLUSTER(config);
  std::unique_ptr<Peer> peer = mustPeer(config);
  // The expectation under this name is rotation and not hashing: the key is the same for all
  // messages, yet they move from partition to partition.
  config.Balancer = "Murmur2Balancer";
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_TRUE(peer && q);
  const std::string topic = UniqueName("round");
  constexpr int kMessages = 10;
  // Publish returns only with the outcome, so message i is placed before message i + 1 exists.
  // Overlapping publishes would leave the order of the turns open.
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(q->Publish(context::Context(), {topic, "same", "key"}, std::to_string(i)).ok());
  }
  auto records = peer->Read(topic, kMessages, kBound);
  ASSERT_TRUE(records.ok()) << records.error().message();
  // Starts at -1 so that a message that was never read shows up as such and is not taken for one
  // on partition 0.
  std::vector<int32_t> partitionOf(kMessages, -1);
  for (const Record& r : *records) partitionOf[std::stoi(r.value)] = r.partition;
  // Message i belongs on partition i % 4, so message 9, the last, is on partition 1.
  EXPECT_EQ(partitionOf, (std::vector<int32_t>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1}));
  q->Close();
}

TEST(KafkaClientTest, ConcurrentPublishersAllComplete) {
  REQUIRE_CLUSTER(config);
  std::unique_ptr<Peer> peer = mustPeer(config);
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_TRUE(peer && q);
  const std::string topic = UniqueName("many");
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  // Each thread increments only its own element, which needs no lock, and the vector is read after
  // the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!q->Publish(context::Context(), {topic, "t" + std::to_string(t)}, std::to_string(i)).ok()) ++failures[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  // 8 threads with 50 messages each make 400 records. Counting them per key afterwards shows that
  // each thread's share is complete, not just the total.
  auto records = peer->Read(topic, kThreads * kEach, kBound);
  ASSERT_TRUE(records.ok()) << records.error().message();
  std::map<std::string, int> perKey;
  for (const Record& r : *records) ++perKey[r.key];
  EXPECT_EQ(perKey.size(), static_cast<size_t>(kThreads));
  for (const auto& [key, n] : perKey) EXPECT_EQ(n, kEach) << key;
  q->Close();
}

TEST(KafkaClientTest, OperationErrors) {
  REQUIRE_CLUSTER(config);
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_TRUE(q);
  const context::Context ctx;
  Inbox inbox;
  EXPECT_EQ(q->Publish(ctx, {}, "x").message(), "topic为空");
  EXPECT_EQ(q->Consume(ctx, {}, -1, inbox.handler()).message(), "topic为空");
  EXPECT_EQ(q->UnSubscription(ctx, {}).message(), "topic为空");
  EXPECT_TRUE(q->UnSubscription(ctx, {"any", "thing"}).ok());

  // Larger than the client's message.max.bytes (1 MB): refused at once.
  errors::Error tooLarge = q->Publish(ctx, {UniqueName("large"), "k"}, std::string(2 << 20, 'x'));
  // 2 << 20 is 2,097,152 bytes. produce itself returns the error, so no delivery report follows
  // and PublishAsync completes the publish directly.
  EXPECT_EQ(tooLarge.message().rfind("发送消息错误:", 0), 0u) << tooLarge.message();

  // A consumer needs a group.
  KafkaConfig noGroup = config;
  noGroup.GroupID = "";
  // Connecting still succeeds, because the client handle is made without a group.id; the empty
  // group matters only once Consume builds a consumer.
  std::unique_ptr<MQ> q2 = mustConnect(noGroup);
  ASSERT_TRUE(q2);
  errors::Error err = q2->Consume(ctx, {UniqueName("nogroup")}, -1, inbox.handler());
  EXPECT_EQ(err.message().rfind("创建消费者错误:", 0), 0u) << err.message();
  q2->Close();

  q->Close();
  // After Close the same cause appears in two forms: Publish returns it bare, Consume puts its own
  // prefix before it.
  EXPECT_EQ(q->Publish(ctx, {"data", "p"}, "x").message(), "客户端为空");
  EXPECT_EQ(q->Consume(ctx, {"data"}, -1, inbox.handler()).message(), "创建消费者错误:客户端为空");
  q->Close();  // again: nothing
}

TEST(KafkaClientTest, RefusedThreadsFailTheOperationAndTheNextOneStartsThem) {
  REQUIRE_CLUSTER(config);
  Inbox inbox;  // outlives the queue
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_TRUE(q);
  const context::Context ctx;
  const std::string topic = UniqueName("threads");
  // Makes one start of the named thread fail. The poll thread is started by the first publish, so
  // connecting is unaffected and the error reaches that publish.
  concurrent::testing::FailThreadStarts(1, "kafka-poll");
  EXPECT_EQ(q->Publish(ctx, {topic, "k"}, "x").message(),
            "创建生产者错误:no thread for delivery reports: cannot start thread kafka-poll: Resource temporarily "
            "unavailable (injected)");
  // The failed start left the producer marked as not started, so this publish tries again and
  // succeeds.
  EXPECT_TRUE(q->Publish(ctx, {topic, "k"}, "x").ok());

  // A subscription runs on three threads. Refusing each in turn covers a failure at every one of
  // these starts, and the message must name the thread concerned.
  for (const std::string thread : {"kafka-consume", "kafka-errors", "kafka-watch"}) {
    concurrent::testing::FailThreadStarts(1, thread);
    EXPECT_EQ(q->Consume(ctx, {topic}, -1, inbox.handler()).message(),
              "创建消费者错误:no thread for the subscription: cannot start thread " + thread +
                  ": Resource temporarily unavailable (injected)");
  }
  // Three failed attempts came before this one, so its success shows that they did not leave the
  // backend unusable.
  EXPECT_TRUE(q->Consume(ctx, {topic}, -1, inbox.handler()).ok());
  q->Close();
}

TEST(KafkaClientTest, WildcardSubscriptionDeliversMatchesAndMarksEveryMessage) {
  REQUIRE_CLUSTER(config);
  std::unique_ptr<Peer> peer = mustPeer(config);
  Inbox inbox;  // outlives the queue
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_TRUE(peer && q);
  const std::string topic = UniqueName("data");
  auto partitions = peer->Partitions(topic, kBound);
  ASSERT_TRUE(partitions.ok()) << partitions.error().message();

  ASSERT_TRUE(q->Consume(context::Context(), {topic, "p", "+", "#"}, 2, inbox.handler()).ok());
  // The parts are logged in brackets with spaces between them. The member ID that follows is
  // assigned at run time, so the prefix ends before it.
  ASSERT_TRUE(waitForLogPrefix("kafka handler setup,topic:[" + topic + " p + #],MemberID:"));
  // The key "p/probe/x" passes the filter "p/+/#", with "+" taking "probe" and "#" taking "x". A
  // key the filter rejects would never reach the inbox, and the wait would run to its bound.
  ASSERT_TRUE(waitUntilConsuming(*peer, topic, *partitions, "p/probe/x", inbox));

  // Its key "q/t/x" fails the filter at the first level. The message must not reach the handler,
  // yet its offset still has to be committed below.
  ASSERT_TRUE(q->Publish(context::Context(), {topic, "q", "t", "x"}, "skipped").ok());
  ASSERT_TRUE(q->Publish(context::Context(), {topic, "p", "t", "x"}, "matched").ok());
  // UnSubscription ends nothing: the subscription keeps delivering.
  ASSERT_TRUE(q->UnSubscription(context::Context(), {topic, "p", "+", "#"}).ok());
  ASSERT_TRUE(q->Publish(context::Context(), {topic, "p", "u", "v", "w"}, "after").ok());

  ASSERT_TRUE(inbox.WaitFor([](const Received& r) { return r.payload == "after"; }));
  std::vector<Received> got;
  // Drops the probes, of which there may be any number, so that the count below covers only this
  // test's own messages.
  for (const Received& r : inbox.Snapshot()) {
    if (r.payload.rfind("probe-", 0) != 0) got.push_back(r);
  }
  // Two of the three published messages remain, which shows that "skipped" was filtered out.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].topic, topic + "/p/t/x");
  EXPECT_EQ(got[0].parts, (std::vector<std::string>{topic, "p/t/x"}));  // splitN 2
  EXPECT_EQ(got[0].payload, "matched");
  EXPECT_EQ(got[1].topic, topic + "/p/u/v/w");

  // Every message, matched or not, is marked and committed: the group's
  // offsets reach the end of every partition.
  auto ends = peer->EndOffsets(topic, *partitions, kBound);
  ASSERT_TRUE(ends.ok()) << ends.error().message();
  std::vector<int64_t> committed;
  // Marked offsets are committed once a second in the background, so the commits trail the handler
  // and have to be polled for. The probes put at least one message on every partition, so each has
  // an offset to commit.
  const Clock::time_point deadline = Clock::now() + kBound;
  while (Clock::now() < deadline) {
    auto c = peer->Committed(config.GroupID, topic, *partitions, std::chrono::seconds(10));
    // A failed query keeps the previous answer and the loop simply asks again.
    if (c.ok()) committed = *c;
    if (committed == *ends) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(committed, *ends);

  // The setup record names the group's real generation.
  bool generationSeen = false;
  for (const LogRecord& r : ReadLog()) {
    if (r.msg.rfind("kafka handler setup,topic:[" + topic + " p + #],MemberID:", 0) == 0) {
      // "GenerationID:" is 13 characters long, so the substring starts at the number, and stoi
      // stops at the first character that is no digit.
      const std::string generation = r.msg.substr(r.msg.rfind("GenerationID:") + 13);
      generationSeen = std::stoi(generation) >= 1;
    }
  }
  EXPECT_TRUE(generationSeen);
  EXPECT_TRUE(logHas("INFO", "订阅数据,topic:" + topic));
  q->Close();
}

TEST(KafkaClientTest, CancelledSubscriptionLeadsToLostThenConnectOneSecondLater) {
  REQUIRE_CLUSTER(config);
  Inbox inbox;
  // Two recorders show that every registered callback gets the full round, not just the first or
  // the last one.
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_TRUE(q);
  q->Callback(first);
  q->Callback(second);
  const std::string topic = UniqueName("cancel");
  auto [ctx, cancel] = context::WithCancel(context::Context());
  ASSERT_TRUE(q->Consume(ctx, {topic, "+"}, -1, inbox.handler()).ok());
  // The cancel must hit a subscription that has joined its group; ended earlier, it might have no
  // session whose cleanup could be logged.
  ASSERT_TRUE(waitForLogPrefix("kafka handler setup,topic:[" + topic + " +]"));

  // Taken before cancel(), so any delay of the test thread only lengthens the measured gap and
  // cannot make the one-second check fail.
  const Clock::time_point cancelled = Clock::now();
  cancel();
  ASSERT_TRUE(first->WaitFor(2));
  ASSERT_TRUE(second->WaitFor(2));
  EXPECT_EQ(first->Events(), (std::vector<std::string>{"Lost", "Connect"}));
  EXPECT_EQ(second->Events(), (std::vector<std::string>{"Lost", "Connect"}));
  EXPECT_GE(first->FirstAt() - cancelled, std::chrono::seconds(1));

  // The backend registers its own logging callback ahead of these recorders, so its "lost
  // callback" and "connect callback" lines are in the log by now.
  const std::vector<LogRecord> log = ReadLog();
  const long stop = logIndex(log, "订阅数据,发起停止,topic:[" + topic + " +]");
  const long lost = logIndex(log, "lost callback");
  const long connect = logIndex(log, "connect callback");
  // logIndex gives -1 for a missing record, and -1 would pass the "less than" check that follows.
  // Once stop is known to be at least 0, a missing later record fails its comparison by itself.
  EXPECT_GE(stop, 0);
  EXPECT_LT(stop, lost);
  EXPECT_LT(lost, connect);
  EXPECT_TRUE(logHas("INFO", "订阅数据,上下文消费错误停止,topic:" + topic));
  bool cleanup = false;
  for (const LogRecord& r : log) {
    // Accumulates with |= so that later records that do not match leave an earlier match standing.
    cleanup |= r.msg.rfind("kafka handler cleanup,topic:[" + topic + " +],MemberID:", 0) == 0;
  }
  EXPECT_TRUE(cleanup);
  q->Close();
}

// A first part that starts with "^" is no topic name Kafka allows;
// librdkafka takes it for a pattern, and an invalid pattern fails the
// session: the failure is reported, logged and followed by Lost and
// Connect like any other end.
TEST(KafkaClientTest, FailedSessionIsReportedThenLostThenConnect) {
  REQUIRE_CLUSTER(config);
  Inbox inbox;
  auto recorder = std::make_shared<Recorder>();
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_TRUE(q);
  q->Callback(recorder);
  // Consume still returns success: the consumer can be made and its threads started, and the bad
  // pattern shows up only once the session runs.
  ASSERT_TRUE(q->Consume(context::Context(), {"^(", "x"}, -1, inbox.handler()).ok());
  ASSERT_TRUE(recorder->WaitFor(2));
  EXPECT_EQ(recorder->Events(), (std::vector<std::string>{"Lost", "Connect"}));
  const std::vector<LogRecord> log = ReadLog();
  bool reported = false, taskLine = false;
  for (const LogRecord& r : log) {
    reported |= r.level == "ERROR" && r.msg.rfind("订阅数据错误,收到管道信息,topic:[^( x],错误:", 0) == 0;
    // The failure may surface through either of two log lines, so both are accepted. They name the
    // first part alone, "^(", whereas the report above lists all parts, "[^( x]".
    taskLine |= r.level == "ERROR" && (r.msg.rfind("订阅数据,消费错误,topic:^(,错误:", 0) == 0 ||
                                       r.msg.rfind("订阅数据,收到错误,topic:^(,错误:", 0) == 0);
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(taskLine);
  q->Close();
}

TEST(KafkaClientTest, CloseEndsSubscriptionsWithoutCallbacks) {
  REQUIRE_CLUSTER(config);
  Inbox inbox;
  auto recorder = std::make_shared<Recorder>();
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_TRUE(q);
  q->Callback(recorder);
  const std::string topic = UniqueName("close");
  // Close follows without waiting for the group join, so it has to end subscriptions that may
  // still be starting.
  ASSERT_TRUE(q->Consume(context::Context(), {topic, "#"}, -1, inbox.handler()).ok());
  ASSERT_TRUE(q->Consume(context::Context(), {topic, "x"}, -1, inbox.handler()).ok());
  q->Close();  // returns once every task has ended
  EXPECT_TRUE(recorder->Events().empty());
  EXPECT_TRUE(logHas("INFO", "关闭kafka客户端"));
  EXPECT_TRUE(logHas("INFO", "订阅数据,发起停止,topic:[" + topic + " #]"));
  q.reset();
  // The destructor calls Close again, which returns at once because the backend is already closed,
  // so this must not produce callbacks either.
  EXPECT_TRUE(recorder->Events().empty());
}

// A test cluster of the test's own (kafka-mock in a child process, stopped
// by PID), for tests that freeze it.
class PrivateCluster {
 public:
  // The comma expression creates the directory before the child process is started, since the
  // process works in it and is to write its bootstrap file there.
  PrivateCluster()
      : dir_(std::filesystem::temp_directory_path() / UniqueName("private")),
        mock_((std::filesystem::create_directories(dir_), KAFKA_MOCK_BINARY), {(dir_ / "bootstrap").string()},
              dir_.string(), {}, dir_.string()) {
    // Waits at most 200 times 50 ms, 10 s, for the child to write its address. Reading a file that
    // does not exist yet leaves brokers_ empty, and so does a child that never starts, which ok()
    // then reports.
    for (int i = 0; i < 200 && brokers_.empty(); ++i) {
      std::ifstream(dir_ / "bootstrap") >> brokers_;
      if (brokers_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~PrivateCluster() {
    // A stopped process does not act on SIGTERM until it is continued. Without SIGCONT first,
    // destroying a cluster that is still frozen would hang in Wait. The directory goes last, once
    // the child no longer uses it.
    mock_.Signal(SIGCONT);
    mock_.Signal(SIGTERM);
    mock_.Wait();
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return !brokers_.empty(); }
  std::string Stderr() const { return mock_.Stderr(); }
  KafkaConfig Config() const {
    KafkaConfig config;
    config.Brokers = {brokers_};
    // Each call names a new group, so two clients made from separate calls do not share one.
    config.GroupID = UniqueName("private");
    return config;
  }
  // Returns once the cluster has stopped.
  bool Freeze() {
    mock_.Signal(SIGSTOP);
    // The signal call may return before the process has really stopped. Waiting here keeps a
    // publish made right after Freeze from still being answered.
    return testing::WaitUntilStopped(mock_.pid());
  }
  void Thaw() { mock_.Signal(SIGCONT); }

 private:
  // Members are initialised in this order: mock_ is built from dir_, and the constructor's body
  // fills brokers_ last.
  const std::filesystem::path dir_;
  ChildProcess mock_;
  std::string brokers_;
};

// A cluster that stops answering (SIGSTOP, its connections left open):
// Publish fails once the message's time limit passes instead of waiting
// the library's default of five minutes. A private cluster, since this one
// is frozen.
TEST(KafkaClientTest, PublishToAFrozenClusterFailsWithinItsLimit) {
  CaptureLog();
  PrivateCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.Stderr();
  std::unique_ptr<MQ> q = mustConnect(cluster.Config());
  ASSERT_TRUE(q);
  const std::string topic = UniqueName("frozen");
  // Starts the poll thread and creates the topic handle while the cluster still answers, so the
  // next publish meets nothing but the silence of the frozen cluster.
  ASSERT_TRUE(q->Publish(context::Context(), {topic, "a"}, "before").ok());

  ASSERT_TRUE(cluster.Freeze());
  const Clock::time_point start = Clock::now();
  const errors::Error err = q->Publish(context::Context(), {topic, "a"}, "while frozen");
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  // Thawed before the checks, so that Close at the end has a cluster that answers.
  cluster.Thaw();
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("发送消息错误:", 0), 0u) << err.message();
  // The limit is 30 s; the library's own default would be 300 s.
  EXPECT_LT(waited.count(), 60) << err.message();
  q->Close();
}

// Thousands of asynchronous publishes from two threads, a fifth of them
// made from inside another publish's done (on the poll thread): every done
// is called exactly once, in whatever order, and every message is in the
// topic.
TEST(KafkaClientTest, AsyncPublishesCompleteExactlyOnceEach) {
  REQUIRE_CLUSTER(config);
  std::unique_ptr<Peer> peer = mustPeer(config);
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_TRUE(peer && q);
  const std::string topic = UniqueName("async");
  constexpr size_t kDirect = 4000, kChained = 1000, kTotal = kDirect + kChained;
  Completions completions(kTotal);
  auto publish = [&](size_t i, PublishDone done) {
    q->PublishAsync(context::Context(), {topic, "k" + std::to_string(i % 7)}, std::to_string(i), std::move(done));
  };
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      // One thread takes the even indexes, the other the odd ones, 2000 each, so no index is
      // published twice.
      for (size_t i = t; i < kDirect; i += 2) {
        PublishDone done = completions.Done(i);
        // Each of the first 1000 publishes starts one more from its done, with index 4000 + i:
        // publish 17 leads to 4017. Chained indexes thus fill 4000 to 4999 and never collide with
        // the direct ones.
        if (i < kChained) {
          // Runs on the poll thread and calls PublishAsync from there, which takes the backend's
          // lock. That works because librdkafka is polled without holding the lock; a poll under
          // it would deadlock here.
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
  ASSERT_TRUE(completions.WaitForAll(kBound)) << completions.Completed() << " of " << kTotal << " completed";
  // Outcomes are tallied by error text, and success has the empty text, so one entry with all 5000
  // means that no publish failed.
  EXPECT_EQ(completions.Tally(), (std::map<std::string, size_t>{{"", kTotal}}));
  auto records = peer->Read(topic, kTotal, kBound);
  ASSERT_TRUE(records.ok()) << records.error().message();
  std::set<std::string> values;
  for (const Record& r : *records) values.insert(r.value);
  EXPECT_EQ(values.size(), kTotal);
  q->Close();
  // Checked after Close, because its final draining is the last occasion on which a done could be
  // called a second time.
  EXPECT_TRUE(completions.Repeated().empty()) << completions.Repeated().size() << " dones ran twice";
}

// Sets the operation limit for one scope, and restores it.
class LimitForTest {
 public:
  explicit LimitForTest(std::chrono::nanoseconds limit) {
    // Zero means that the case keeps the default, so the limit is left alone.
    if (limit.count() > 0) internal::testing::SetOperationLimit(limit);
  }
  ~LimitForTest() { internal::testing::SetOperationLimit(std::chrono::nanoseconds(0)); }
};

// A publish completes with the delivery report, and the publishing thread
// never waits for it: to a frozen cluster PublishAsync returns at once and
// its done stays open until the cluster answers again, or fails once the
// bound passes: the call context's deadline, or the limit (30 s; shorter
// here) when the context sets none.
TEST(KafkaClientTest, PublishToAFrozenClusterCompletesWhenItAnswersOrTheBoundPasses) {
  CaptureLog();
  using std::chrono::milliseconds;
  // Two mechanisms can end a publish on time, the poll thread's look at the deadlines and
  // librdkafka's own message.timeout.ms, and both give this text, so the test need not know which
  // came first.
  const std::string timedOut = "发送消息错误:Local: Message timed out";
  struct Case {
    const char* name;
    milliseconds contextDeadline;  // 0: none
    milliseconds limit;            // 0: the default
    bool thaw;
    std::string want;
  } const kCases[] = {
      {"the cluster answers again", milliseconds(0), milliseconds(0), true, ""},
      {"the context's deadline passes", milliseconds(1500), milliseconds(0), false, timedOut},
      {"the operation limit passes", milliseconds(0), milliseconds(1500), false, timedOut},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PrivateCluster cluster;
    ASSERT_TRUE(cluster.ok()) << cluster.Stderr();
    // Has to be set before the first publish: the topic handle takes message.timeout.ms from the
    // limit when it is created and keeps it for later messages.
    LimitForTest limit(c.limit);
    std::unique_ptr<MQ> q = mustConnect(cluster.Config());
    ASSERT_TRUE(q);
    const std::string topic = UniqueName("frozen");
    ASSERT_TRUE(q->Publish(context::Context(), {topic, "a"}, "before").ok());

    ASSERT_TRUE(cluster.Freeze());
    // WithCancel stands in for "no deadline" because it returns the same pair of context and
    // cancel function, which both branches of the conditional need.
    auto [ctx, cancel] = c.contextDeadline.count() > 0 ? context::WithTimeout(context::Context(), c.contextDeadline)
                                                        : context::WithCancel(context::Context());
    Completions completions(1);
    const Clock::time_point start = Clock::now();
    q->PublishAsync(ctx, {topic, "a"}, "while frozen", completions.Done(0));
    EXPECT_FALSE(completions.Called(0)) << "PublishAsync waited for the cluster";
    // The publish took its deadline from the context during the call above, so cancelling now
    // neither ends it early nor lifts the 1500 ms bound.
    cancel();  // no deadline: the publish goes on
    // 1000 ms is less than the 1500 ms of the shorter bounds, so in all three cases the publish
    // must still be open afterwards.
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_FALSE(completions.Called(0)) << "completed while the cluster was frozen: " << completions.Outcome(0);
    if (c.thaw) cluster.Thaw();
    // Well within the 30 s the limit would otherwise allow.
    const bool completed = completions.WaitFor(1, std::chrono::seconds(15));
    // Also continues the cluster in the cases that left it frozen, so that Close can finish
    // normally; for a cluster already running the signal changes nothing.
    cluster.Thaw();
    ASSERT_TRUE(completed) << "no outcome while the cluster stayed frozen";
    EXPECT_EQ(completions.Outcome(0), c.want);
    if (!c.thaw) {
      // Only the lower bound is exact. The poll thread looks at deadlines about every 100 ms, so
      // the outcome may come slightly after the bound but not before it.
      EXPECT_GE(completions.At(0) - start, milliseconds(1500));
    }
    q->Close();
  }
}

// Close reports every publish still without an outcome: to a frozen
// cluster, after its grace for what is queued, each fails (purged) by the
// time Close returns, and none completes again.
TEST(KafkaClientTest, CloseFailsEveryOutstandingPublish) {
  CaptureLog();
  PrivateCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.Stderr();
  std::unique_ptr<MQ> q = mustConnect(cluster.Config());
  ASSERT_TRUE(q);
  const std::string topic = UniqueName("close");
  ASSERT_TRUE(q->Publish(context::Context(), {topic, "a"}, "before").ok());
  ASSERT_TRUE(cluster.Freeze());
  constexpr size_t kPublishes = 1000;
  Completions completions(kPublishes);
  for (size_t i = 0; i < kPublishes; ++i) {
    q->PublishAsync(context::Context(), {topic, "a"}, std::to_string(i), completions.Done(i));
  }
  // Nothing can have completed: the cluster does not answer, and the loop takes far less than the
  // 30 s limit.
  EXPECT_EQ(completions.Completed(), 0u);
  q->Close();
  // No wait is needed here. Close purges and polls until librdkafka's queue is empty, so all dones
  // have run by the time it returns.
  EXPECT_EQ(completions.Completed(), kPublishes);
  const std::map<std::string, size_t> tally = completions.Tally();
  EXPECT_EQ(tally.count(""), 0u) << "a publish to the frozen cluster succeeded";
  for (const auto& [outcome, n] : tally) {
    // Messages purged from the queue and those purged in flight carry different texts, and how
    // many fall under each depends on timing. Hence only the common prefix is checked, and the
    // split is printed.
    EXPECT_EQ(outcome.rfind("发送消息错误:", 0), 0u) << outcome;
    std::printf("%zu: %s\n", n, outcome.c_str());
  }
  // Thawed only after Close: a cluster that answered during the 5 s grace could still accept
  // messages and turn expected failures into successes.
  cluster.Thaw();
  q.reset();
  EXPECT_TRUE(completions.Repeated().empty());
}

}  // namespace
}  // namespace mq
