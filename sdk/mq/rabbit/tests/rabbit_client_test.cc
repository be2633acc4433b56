#include "sdk/mq/rabbit/rabbit_client.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sdk/mq/internal/operation_limit.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/rabbit/tests/rabbit_server.h"
#include "sdk/mq/tests/support/captured_log.h"
#include "sdk/mq/tests/support/completions.h"
#include "sdk/mq/tests/support/delivery_bound.h"
#include "sdk/mq/tests/support/inbox.h"
#include "sdk/mq/tests/support/recorder.h"
#include "sdk/mq/topic.h"
#include "tests/support/ports.h"

namespace mq {
namespace {

using testing::CaptureLog;
using testing::Completions;
using testing::Inbox;
using testing::kDeliveryBound;
using testing::LogRecord;
using testing::Matching;
using testing::RabbitServer;
using testing::ReadLog;
using testing::Received;
using testing::Recorder;
using testing::SharedRabbit;
using testing::UniqueName;

// Sets `stop` and joins `thread` when a test leaves its scope, also through
// a failed assertion: a std::thread destroyed while joinable ends the
// process, hiding which assertion failed.
class StopAndJoin {
 public:
  StopAndJoin(std::atomic<bool>& stop, std::thread& thread) : stop_(stop), thread_(thread) {}
  ~StopAndJoin() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  StopAndJoin(const StopAndJoin&) = delete;
  StopAndJoin& operator=(const StopAndJoin&) = delete;

 private:
  std::atomic<bool>& stop_;
  std::thread& thread_;
};

// Subscribes again after every connection, as owners of this backend do.
class Resubscriber : public Callback {
 public:
  Resubscriber(context::Context ctx, std::vector<std::string> parts, Inbox& inbox)
      : ctx_(std::move(ctx)), parts_(std::move(parts)), inbox_(inbox) {}
  errors::Error Connect(MQ& mq) override { return mq.Consume(ctx_, parts_, -1, inbox_.handler()); }
  errors::Error Lost(MQ&) override { return {}; }

 private:
  const context::Context ctx_;
  const std::vector<std::string> parts_;
  Inbox& inbox_;
};

// A plain rabbitmq-c connection that looks at the broker from outside the
// backend: what a queue holds, with the message properties, and whether an
// exchange or queue exists. Thread-compatible.
class Observer {
 public:
  explicit Observer(const RabbitMQConfig& config) {
    state_ = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(state_);
    if (socket == nullptr || amqp_socket_open(socket, config.Host.c_str(), static_cast<int>(config.Port)) != 0) return;
    const std::string vhost = config.VHost.empty() ? "/" : config.VHost;
    amqp_rpc_reply_t r = amqp_login(state_, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN,
                                    config.Username.c_str(), config.Password.c_str());
    ok_ = r.reply_type == AMQP_RESPONSE_NORMAL && openChannel();
  }
  ~Observer() {
    if (ok_) amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state_);
  }
  bool ok() const { return ok_; }

  // A queue of its own bound to `exchange` (declared as the backend does).
  bool Bind(const std::string& queue, const std::string& exchange, const std::string& key) {
    amqp_exchange_declare(state_, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                          amqp_empty_table);
    if (!reply()) return false;
    amqp_queue_declare(state_, 1, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 1, amqp_empty_table);
    if (!reply()) return false;
    amqp_queue_bind(state_, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                    amqp_cstring_bytes(key.c_str()), amqp_empty_table);
    return reply();
  }

  struct Message {
    std::string exchange;
    std::string routingKey;
    std::string body;
    std::optional<std::string> contentType;
    std::optional<int> deliveryMode;
    amqp_flags_t flags = 0;
  };

  // The next message of `queue`, polling until the bound passes.
  std::optional<Message> Get(const std::string& queue) {
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryBound;
    while (std::chrono::steady_clock::now() < deadline) {
      amqp_rpc_reply_t r = amqp_basic_get(state_, 1, amqp_cstring_bytes(queue.c_str()), 1);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
      if (r.reply.id == AMQP_BASIC_GET_OK_METHOD) {
        auto* got = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
        Message m;
        m.exchange = text(got->exchange);
        m.routingKey = text(got->routing_key);
        amqp_message_t message;
        if (amqp_read_message(state_, 1, &message, 0).reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
        m.body = text(message.body);
        m.flags = message.properties._flags;
        if (m.flags & AMQP_BASIC_CONTENT_TYPE_FLAG) m.contentType = text(message.properties.content_type);
        if (m.flags & AMQP_BASIC_DELIVERY_MODE_FLAG) m.deliveryMode = message.properties.delivery_mode;
        amqp_destroy_message(&message);
        return m;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // A quorum queue of its own bound to `exchange`: the broker writes every
  // message of it to disk before it confirms the message, so what it
  // confirmed survives the broker's crash, whatever the delivery mode.
  bool BindQuorum(const std::string& queue, const std::string& exchange, const std::string& key) {
    amqp_exchange_declare(state_, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                          amqp_empty_table);
    if (!reply()) return false;
    amqp_table_entry_t type;
    type.key = amqp_cstring_bytes("x-queue-type");
    type.value.kind = AMQP_FIELD_KIND_UTF8;
    type.value.value.bytes = amqp_cstring_bytes("quorum");
    amqp_table_t arguments{1, &type};
    amqp_queue_declare(state_, 1, amqp_cstring_bytes(queue.c_str()), 0, /*durable=*/1, 0, 0, arguments);
    if (!reply()) return false;
    amqp_queue_bind(state_, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                    amqp_cstring_bytes(key.c_str()), amqp_empty_table);
    return reply();
  }

  // Every message body `queue` holds, taken until it has stayed empty for
  // `quiet`.
  std::optional<std::vector<std::string>> Drain(const std::string& queue, std::chrono::nanoseconds quiet) {
    std::vector<std::string> bodies;
    auto lastSeen = std::chrono::steady_clock::now();
    const auto deadline = lastSeen + kDeliveryBound;
    while (std::chrono::steady_clock::now() - lastSeen < quiet) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      amqp_rpc_reply_t r = amqp_basic_get(state_, 1, amqp_cstring_bytes(queue.c_str()), 1);
      if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        // A queue still recovering after a restart: try again on a new channel.
        amqp_channel_close_ok_t ok{};
        amqp_send_method(state_, 1, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        if (!openChannel()) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        lastSeen = std::chrono::steady_clock::now();
        continue;
      }
      if (r.reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
      if (r.reply.id != AMQP_BASIC_GET_OK_METHOD) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      amqp_message_t message;
      if (amqp_read_message(state_, 1, &message, 0).reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
      bodies.push_back(text(message.body));
      amqp_destroy_message(&message);
      amqp_maybe_release_buffers(state_);
      lastSeen = std::chrono::steady_clock::now();
    }
    return bodies;
  }

  // Whether the exchange (or queue) exists: a passive declaration, which
  // closes the channel when it does not.
  bool ExchangeExists(const std::string& exchange) {
    amqp_exchange_declare(state_, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("topic"), 1, 0, 0, 0,
                          amqp_empty_table);
    return reply();
  }
  bool QueueExists(const std::string& queue) {
    amqp_queue_declare(state_, 1, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
    return reply();
  }
  // Deletes the exchange with its bindings, as an operator would.
  bool DeleteExchange(const std::string& exchange) {
    amqp_exchange_delete(state_, 1, amqp_cstring_bytes(exchange.c_str()), 0);
    return reply();
  }

 private:
  static std::string text(amqp_bytes_t b) {
    return b.bytes == nullptr ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
  }
  bool openChannel() {
    amqp_channel_open(state_, 1);
    return amqp_get_rpc_reply(state_).reply_type == AMQP_RESPONSE_NORMAL;
  }
  // The outcome of the last call; a refusal closed the channel, which is
  // acknowledged and opened again.
  bool reply() {
    amqp_rpc_reply_t r = amqp_get_rpc_reply(state_);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) return true;
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(state_, 1, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      openChannel();
    }
    return false;
  }

  amqp_connection_state_t state_ = nullptr;
  bool ok_ = false;
};

#define REQUIRE_SHARED_RABBIT(config)                                                        \
  auto config##_opt = SharedRabbit();                                                        \
  if (!config##_opt) GTEST_SKIP() << "DRIVER_TEST_RABBIT_* not set (run scripts/test.sh)"; \
  const RabbitMQConfig config = *config##_opt

// Tests that stop the broker, change its settings or ask it about its
// channels start their own; they run in the same environment as the others.
#define REQUIRE_OWN_RABBIT(server, extraConf)                                                 \
  if (!SharedRabbit()) GTEST_SKIP() << "DRIVER_TEST_RABBIT_* not set (run scripts/test.sh)"; \
  auto server##_made = RabbitServer::Create(extraConf);                                       \
  ASSERT_TRUE(server##_made.ok()) << server##_made.error().message();                        \
  std::unique_ptr<RabbitServer> server = std::move(server##_made).value();                   \
  {                                                                                           \
    errors::Error start_err = server->Start();                                                \
    ASSERT_TRUE(start_err.ok()) << start_err.message();                                       \
  }

std::unique_ptr<MQ> mustConnect(const RabbitMQConfig& config) {
  auto queue = NewRabbitClient(config);
  EXPECT_TRUE(queue.ok()) << queue.error().message();
  if (!queue.ok()) return {};
  return std::move(queue).value();
}

context::Context routed(const std::string& exchange, const std::string& queue = "") {
  context::Context ctx = WithExchange(context::Context(), exchange);
  return queue.empty() ? ctx : WithQueue(ctx, queue);
}

// Sets the operation limit for one scope, and restores it.
class LimitForTest {
 public:
  explicit LimitForTest(std::chrono::nanoseconds limit) {
    if (limit.count() > 0) internal::testing::SetOperationLimit(limit);
  }
  ~LimitForTest() { internal::testing::SetOperationLimit(std::chrono::nanoseconds(0)); }
};

// Bindings are AMQP words: "*" one word, "#" any number (also none); the
// received routing key is split with the subscription's splitN.
TEST(RabbitClientTest, RoundTripWithTopicBindingsAndSplitN) {
  REQUIRE_SHARED_RABBIT(config);
  struct Case {
    std::vector<std::string> binding;
    int splitN;
    std::vector<std::string> published;
    std::vector<std::string> wantParts;
  } const kCases[] = {
      {{"data", "*", "#"}, 2, {"data", "p", "t"}, {"data", "p.t"}},
      {{"data", "*", "#"}, 2, {"data", "p"}, {"data", "p"}},  // "#" matching no word
      {{"every", "*", "*"}, -1, {"every", "level", "x"}, {"every", "level", "x"}},
      {{"zero"}, 0, {"zero"}, {}},
      {{"one", "*"}, 1, {"one", "x"}, {"one.x"}},
  };
  const std::string exchange = UniqueName("x-");
  std::vector<std::unique_ptr<Inbox>> inboxes;  // handlers must outlive the queue
  for (size_t i = 0; i < std::size(kCases); ++i) inboxes.push_back(std::make_unique<Inbox>());
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);

  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(i);
    const context::Context ctx = routed(exchange, UniqueName("q-"));
    errors::Error err = q->Consume(ctx, kCases[i].binding, kCases[i].splitN, inboxes[i]->handler());
    ASSERT_TRUE(err.ok()) << err.message();
    // Two words do not match "one.*": published first, it must not arrive.
    if (i == 4) {
      ASSERT_TRUE(q->Publish(routed(exchange), {"one", "x", "y"}, "no").ok());
    }
    err = q->Publish(routed(exchange), kCases[i].published, "case " + std::to_string(i));
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(inboxes[i]->WaitFor(1));
    const Received r = inboxes[i]->Snapshot().at(0);
    EXPECT_EQ(r.topic, JoinTopic(kCases[i].published, "."));
    EXPECT_EQ(r.parts, kCases[i].wantParts);
    EXPECT_EQ(r.payload, "case " + std::to_string(i));
  }

  // Bytes pass unchanged, in publishing order, to the one matching queue.
  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(q->Publish(routed(exchange), {"zero"}, binary).ok());
  ASSERT_TRUE(q->Publish(routed(exchange), {"zero"}, "").ok());
  ASSERT_TRUE(inboxes[3]->WaitFor(3));
  EXPECT_EQ(inboxes[3]->Payloads(), (std::vector<std::string>{"case 3", binary, ""}));
  EXPECT_EQ(inboxes[4]->Payloads(), (std::vector<std::string>{"case 4"}));
  q->Close();
}

// What goes on the wire, seen by a plain client: exchange and routing key,
// content type "text/plain", delivery mode 1, no other property. Without a
// context entry the configured exchange is used, and it exists (declared
// by the backend) before anyone subscribed.
TEST(RabbitClientTest, PublishesTransientTextToTheContextOrConfiguredExchange) {
  REQUIRE_SHARED_RABBIT(shared);
  RabbitMQConfig config = shared;
  config.Exchange = UniqueName("configured-");
  const std::string named = UniqueName("named-");
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  Observer observer(shared);
  ASSERT_TRUE(observer.ok());

  ASSERT_TRUE(q->Publish(context::Context(), {"warm", "up"}, "declares the configured exchange").ok());
  EXPECT_TRUE(observer.ExchangeExists(config.Exchange));

  struct Case {
    context::Context ctx;
    std::string exchange;
  } const kCases[] = {{routed(named), named}, {context::Context(), config.Exchange}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.exchange);
    const std::string queue = UniqueName("observed-");
    ASSERT_TRUE(observer.Bind(queue, c.exchange, "#"));
    ASSERT_TRUE(q->Publish(c.ctx, {"data", "p", "t", "d"}, "{\"v\":1}").ok());
    std::optional<Observer::Message> m = observer.Get(queue);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->exchange, c.exchange);
    EXPECT_EQ(m->routingKey, "data.p.t.d");
    EXPECT_EQ(m->body, "{\"v\":1}");
    EXPECT_EQ(m->contentType, "text/plain");
    EXPECT_EQ(m->deliveryMode, 1);
    EXPECT_EQ(m->flags, AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG);
  }
  q->Close();
}

TEST(RabbitClientTest, MissingContextEntriesFailBeforeReachingTheBroker) {
  REQUIRE_SHARED_RABBIT(config);  // no configured exchange
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  const context::Context none;
  const context::Context queueOnly = WithQueue(none, UniqueName("q-"));
  const context::Context exchangeOnly = WithExchange(none, UniqueName("x-"));
  const context::Context notText = context::WithValue(queueOnly, kExchangeEntry, 42);
  struct Case {
    const char* name;
    std::function<errors::Error()> call;
    std::string_view want;
  } const kCases[] = {
      {"publish without exchange", [&] { return q->Publish(none, {"a"}, "x"); }, kExchangeNotFoundError},
      {"publish with a number", [&] { return q->Publish(notText, {"a"}, "x"); }, kExchangeNotFoundError},
      {"consume without entries", [&] { return q->Consume(none, {"a"}, -1, nullptr); }, kQueueNotFoundError},
      {"consume without queue", [&] { return q->Consume(exchangeOnly, {"a"}, -1, nullptr); }, kQueueNotFoundError},
      {"consume without exchange", [&] { return q->Consume(queueOnly, {"a"}, -1, nullptr); },
       kExchangeNotFoundError},
      {"consume with a number", [&] { return q->Consume(notText, {"a"}, -1, nullptr); }, kExchangeNotFoundError},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call().message(), c.want);
  }
  // Names the protocol cannot carry fail the same way, and the connection
  // is still fine afterwards (amq.topic is one of the broker's own
  // exchanges).
  const std::string longName(256, 'n');
  EXPECT_FALSE(q->Publish(WithExchange(none, longName), {"a"}, "x").ok());
  EXPECT_FALSE(q->Publish(exchangeOnly, {longName}, "x").ok());
  EXPECT_TRUE(q->Publish(WithExchange(none, "amq.topic"), {"a"}, "x").ok());
  q->Close();
}

// A refusal by the broker closes only the channel it happened on: the
// error comes back and the next operations work.
TEST(RabbitClientTest, BrokerRefusalsAreReturnedAndTheConnectionGoesOn) {
  REQUIRE_SHARED_RABBIT(config);
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  Observer observer(config);
  ASSERT_TRUE(observer.ok());
  Inbox inbox;
  const std::string exchange = UniqueName("x-");
  // Queue names starting with "amq." are the broker's own.
  errors::Error err = q->Consume(routed(exchange, "amq.reserved-" + UniqueName("")), {"k"}, -1, inbox.handler());
  EXPECT_NE(err.message().find("AMQP server error 403"), std::string::npos) << err.message();

  // Publishing to an exchange that does not exist fails with the broker's
  // refusal, which closed the publishing channel; the backend opens it
  // again at once, so the messages after it are not lost.
  err = q->Publish(routed(UniqueName("missing-")), {"k"}, "refused");
  EXPECT_NE(err.message().find("AMQP server error 404: NOT_FOUND"), std::string::npos) << err.message();
  ASSERT_TRUE(q->Consume(routed(exchange, UniqueName("q-")), {"k"}, -1, inbox.handler()).ok());
  for (int i = 0; i < 3; ++i) {
    err = q->Publish(routed(UniqueName("missing-")), {"k"}, "refused");
    EXPECT_NE(err.message().find("AMQP server error 404: NOT_FOUND"), std::string::npos) << err.message();
    ASSERT_TRUE(q->Publish(routed(exchange), {"k"}, std::to_string(i)).ok());
  }
  ASSERT_TRUE(inbox.WaitFor(3));
  EXPECT_EQ(inbox.Payloads(), (std::vector<std::string>{"0", "1", "2"}));
  q->Close();
}

// An operator deletes the configured exchange while the driver publishes
// to it. The broker closes the publishing channel at the next message; the
// backend opens it again and declares the exchange again at once, so that
// publishing recovers by itself instead of every later message being
// refused and reported as a success.
TEST(RabbitClientTest, ADeletedConfiguredExchangeIsDeclaredAgain) {
  REQUIRE_SHARED_RABBIT(shared);
  RabbitMQConfig config = shared;
  config.Exchange = UniqueName("configured-");
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  Observer observer(shared);
  ASSERT_TRUE(observer.ok());
  const context::Context ctx;
  ASSERT_TRUE(q->Publish(ctx, {"data", "before"}, "0").ok());
  ASSERT_TRUE(observer.ExchangeExists(config.Exchange));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(observer.DeleteExchange(config.Exchange));
    ASSERT_FALSE(observer.ExchangeExists(config.Exchange));
    // The messages that meet the deleted exchange are lost (they are not
    // confirmed); the ones after them bring it back.
    bool back = false;
    for (const auto deadline = std::chrono::steady_clock::now() + kDeliveryBound;
         !back && std::chrono::steady_clock::now() < deadline;) {
      ASSERT_TRUE(q->Publish(ctx, {"data", "meanwhile"}, "lost").ok());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      back = observer.ExchangeExists(config.Exchange);
    }
    ASSERT_TRUE(back) << "the exchange was not declared again";

    // Routed again: a queue bound now gets what is published now.
    const std::string queue = UniqueName("observed-");
    ASSERT_TRUE(observer.Bind(queue, config.Exchange, "#"));
    ASSERT_TRUE(q->Publish(ctx, {"data", "after"}, "after " + std::to_string(round)).ok());
    std::optional<Observer::Message> m = observer.Get(queue);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->body, "after " + std::to_string(round));
  }
  q->Close();
}

// An exchange that a caller names and nobody declares, or one deleted while
// in use: once the backend knows of it, every Publish to it fails with the
// broker's refusal (before, each was dropped by the broker and reported as
// a success), other exchanges are not disturbed, and publishing to it works
// again once it exists again. The refusals are logged, a few lines in all.
TEST(RabbitClientTest, PublishingToAMissingExchangeFailsUntilItExists) {
  CaptureLog();
  REQUIRE_SHARED_RABBIT(config);
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  Observer observer(config);
  ASSERT_TRUE(observer.ok());
  const size_t logBefore = ReadLog().size();
  const std::string named = UniqueName("named-");
  const std::string other = UniqueName("other-");
  const std::string namedQueue = UniqueName("observed-");
  const std::string otherQueue = UniqueName("observed-");
  ASSERT_TRUE(observer.Bind(otherQueue, other, "#"));

  // Never declared.
  constexpr int kRefused = 200;
  for (int i = 0; i < kRefused; ++i) {
    errors::Error err = q->Publish(routed(named), {"k"}, "refused");
    ASSERT_NE(err.message().find("AMQP server error 404: NOT_FOUND"), std::string::npos) << i << ": " << err.message();
    ASSERT_TRUE(q->Publish(routed(other), {"k"}, std::to_string(i)).ok()) << i;
  }
  for (int i = 0; i < kRefused; ++i) {
    std::optional<Observer::Message> m = observer.Get(otherQueue);
    ASSERT_TRUE(m.has_value()) << i;
    ASSERT_EQ(m->body, std::to_string(i));
  }

  // Declared: delivered.
  ASSERT_TRUE(observer.Bind(namedQueue, named, "#"));
  ASSERT_TRUE(q->Publish(routed(named), {"k"}, "exists").ok());
  std::optional<Observer::Message> m = observer.Get(namedQueue);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->body, "exists");

  // Deleted while in use: the messages that meet it before the backend
  // hears of the refusal are lost; from then on every Publish fails.
  ASSERT_TRUE(observer.DeleteExchange(named));
  int lost = 0;
  errors::Error err;
  for (const auto deadline = std::chrono::steady_clock::now() + kDeliveryBound;
       err.ok() && std::chrono::steady_clock::now() < deadline; ++lost) {
    err = q->Publish(routed(named), {"k"}, "meets the deleted exchange");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(err.ok()) << "every Publish to the deleted exchange succeeded";
  std::printf("%d messages met the deleted exchange before it was known\n", lost - 1);
  for (int i = 0; i < 20; ++i) {
    err = q->Publish(routed(named), {"k"}, "refused");
    EXPECT_NE(err.message().find("AMQP server error 404: NOT_FOUND"), std::string::npos) << i << ": " << err.message();
  }

  // Back again.
  ASSERT_TRUE(observer.Bind(namedQueue, named, "#"));
  ASSERT_TRUE(q->Publish(routed(named), {"k"}, "back").ok());
  m = observer.Get(namedQueue);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->body, "back");
  q->Close();

  std::vector<LogRecord> records = ReadLog();
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(logBefore));
  size_t lines = 0;
  for (const LogRecord& r : records) {
    if (r.msg.find("NOT_FOUND") != std::string::npos) ++lines;
  }
  EXPECT_LE(lines, 4u) << "the refusals flood the log";
}

TEST(RabbitClientTest, ConnectionFailuresNameTheAddressWithoutThePassword) {
  REQUIRE_SHARED_RABBIT(config);
  test_support::ClosedPort closed;
  RabbitMQConfig wrongPassword = config;
  wrongPassword.Password = config.Password + "-wrong";
  RabbitMQConfig unknownVHost = config;
  unknownVHost.VHost = UniqueName("nowhere-");
  RabbitMQConfig noBroker = config;
  noBroker.Port = closed.port();
  struct Case {
    const char* name;
    RabbitMQConfig config;
    std::string want;
  } const kCases[] = {
      {"wrong password", wrongPassword, "AMQP server error 403: ACCESS_REFUSED"},
      {"unknown virtual host", unknownVHost, "AMQP server error 530: NOT_ALLOWED"},
      {"nothing listening", noBroker, "AMQP error: connect: Connection refused"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto queue = NewRabbitClient(c.config);
    ASSERT_FALSE(queue.ok());
    const std::string& text = queue.error().message();
    const std::string address = fmt::format("amqp://{}:******@{}:{}/{}", c.config.Username, c.config.Host,
                                            c.config.Port, c.config.VHost);
    EXPECT_EQ(text.rfind(std::string(kConnectErrorPrefix) + address + ": " + c.want, 0), 0u) << text;
    EXPECT_EQ(text.find(c.config.Password), std::string::npos) << text;
    std::printf("%s: %s\n", c.name, text.c_str());
  }
}

// An empty VHost asks for the broker's default virtual host "/"; the test
// broker has only its own, so the refusal names "/".
TEST(RabbitClientTest, EmptyVirtualHostMeansTheDefaultOne) {
  REQUIRE_SHARED_RABBIT(shared);
  RabbitMQConfig config = shared;
  config.VHost = "";
  auto queue = NewRabbitClient(config);
  if (shared.VHost == "/") {
    EXPECT_TRUE(queue.ok()) << queue.error().message();
    return;
  }
  ASSERT_FALSE(queue.ok());
  EXPECT_NE(queue.error().message().find("vhost / not found"), std::string::npos) << queue.error().message();
}

// UnSubscription reaches the channel holding the consumer: delivery stops,
// the auto-delete queue goes, and the same parts can be subscribed again.
TEST(RabbitClientTest, UnSubscriptionEndsThatSubscriptionOnly) {
  REQUIRE_SHARED_RABBIT(config);
  Inbox dropped, kept, again;
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  Observer observer(config);
  ASSERT_TRUE(observer.ok());
  const std::string exchange = UniqueName("x-");
  const std::string droppedQueue = UniqueName("dropped-");
  ASSERT_TRUE(q->Consume(routed(exchange, droppedQueue), {"s", "dropped"}, -1, dropped.handler()).ok());
  ASSERT_TRUE(q->Consume(routed(exchange, UniqueName("kept-")), {"s", "kept"}, -1, kept.handler()).ok());
  EXPECT_TRUE(observer.QueueExists(droppedQueue));

  ASSERT_TRUE(q->UnSubscription(context::Context(), {"s", "dropped"}).ok());
  EXPECT_FALSE(observer.QueueExists(droppedQueue));
  ASSERT_TRUE(q->Publish(routed(exchange), {"s", "dropped"}, "1").ok());
  ASSERT_TRUE(q->Publish(routed(exchange), {"s", "kept"}, "2").ok());
  ASSERT_TRUE(kept.WaitFor(1));

  // Unknown parts: nothing to cancel.
  EXPECT_TRUE(q->UnSubscription(context::Context(), {"s", "never"}).ok());
  ASSERT_TRUE(q->Consume(routed(exchange, droppedQueue), {"s", "dropped"}, -1, again.handler()).ok());
  ASSERT_TRUE(q->Publish(routed(exchange), {"s", "dropped"}, "3").ok());
  ASSERT_TRUE(again.WaitFor(1));
  EXPECT_EQ(again.Payloads(), (std::vector<std::string>{"3"}));
  EXPECT_TRUE(dropped.Payloads().empty());
  EXPECT_EQ(kept.Payloads(), (std::vector<std::string>{"2"}));
  q->Close();
}

TEST(RabbitClientTest, CloseIsIdempotentAndLaterOperationsFail) {
  REQUIRE_SHARED_RABBIT(config);
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  q->Close();
  q->Close();
  const context::Context ctx = routed(UniqueName("x-"), UniqueName("q-"));
  EXPECT_EQ(q->Publish(ctx, {"after", "close"}, "x").message(), kClosedError);
  EXPECT_EQ(q->Consume(ctx, {"after", "close"}, -1, [](auto&, auto&, auto&) {}).message(), kClosedError);
  EXPECT_EQ(q->UnSubscription(ctx, {"after", "close"}).message(), kClosedError);
}

// The broker's channel limit is low here, so channels that were not given
// back would soon make opening one fail. Publishing reuses one channel,
// every ended subscription gives its channel back, and a channel the broker
// closed is replaced: the broker sees one channel per live subscription
// plus the publishing one.
TEST(RabbitClientTest, ChannelsDoNotAccumulate) {
  REQUIRE_OWN_RABBIT(server, "channel_max = 16\n");
  const RabbitMQConfig config = server->Config();
  Inbox first, second, third, churn;
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  const std::string exchange = UniqueName("x-");
  ASSERT_TRUE(q->Consume(routed(exchange, "q1"), {"c", "1"}, -1, first.handler()).ok());
  ASSERT_TRUE(q->Consume(routed(exchange, "q2"), {"c", "2"}, -1, second.handler()).ok());
  ASSERT_TRUE(q->Consume(routed(exchange, "q3"), {"c", "3"}, -1, third.handler()).ok());

  constexpr int kPublishes = 5000;
  for (int i = 0; i < kPublishes; ++i) {
    errors::Error err = q->Publish(routed(exchange), {"c", std::to_string(i % 3 + 1)}, std::to_string(i));
    ASSERT_TRUE(err.ok()) << i << ": " << err.message();
  }
  ASSERT_TRUE(first.WaitFor(1667));
  ASSERT_TRUE(second.WaitFor(1667));
  ASSERT_TRUE(third.WaitFor(1666));
  EXPECT_EQ(first.Payloads().back(), "4998");

  for (int i = 0; i < 40; ++i) {
    // Subscribe, replace, end.
    ASSERT_TRUE(q->Consume(routed(exchange, "churn"), {"c", "churn"}, -1, churn.handler()).ok()) << i;
    ASSERT_TRUE(q->Consume(routed(exchange, "churn"), {"c", "churn"}, -1, churn.handler()).ok()) << i;
    ASSERT_TRUE(q->UnSubscription(context::Context(), {"c", "churn"}).ok()) << i;
    // A refused subscription and a refused publication close their channels.
    EXPECT_FALSE(q->Consume(routed(exchange, "amq.no"), {"c", "refused"}, -1, churn.handler()).ok()) << i;
    EXPECT_FALSE(q->Publish(routed("missing-exchange"), {"c"}, "refused").ok()) << i;
  }

  // The publishing channel the broker closed last is open again.
  const size_t before = first.Payloads().size();
  ASSERT_TRUE(q->Publish(routed(exchange), {"c", "1"}, "marker").ok());
  ASSERT_TRUE(first.WaitFor(before + 1));
  EXPECT_EQ(first.Payloads().back(), "marker");

  // Closed channels leave the broker's list at once; the wait only covers
  // the broker's own bookkeeping.
  std::vector<std::string> channels;
  for (int i = 0; i < 50; ++i) {
    auto listed = server->Channels();
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    channels = *listed;
    if (channels.size() == 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::set<std::string> numbers;
  for (const std::string& row : channels) numbers.insert(row.substr(row.rfind('\t') + 1));
  EXPECT_EQ(numbers, (std::set<std::string>{"1", "2", "3", "4"})) << ::testing::PrintToString(channels);
  q->Close();
}

// The negotiated heartbeat here is 1 s (the broker's, below ours), so an
// idle connection only lives on because the backend sends heartbeats; a
// broker that stops answering (SIGSTOP) is noticed after two silent periods,
// and the backend reconnects once it answers again.
TEST(RabbitClientTest, HeartbeatsKeepAnIdleConnectionAndASilentBrokerIsNoticed) {
  REQUIRE_OWN_RABBIT(server, "heartbeat = 1\n");
  const RabbitMQConfig config = server->Config();
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  Inbox inbox;
  const std::string exchange = UniqueName("x-");
  q->Callback(std::make_shared<Resubscriber>(routed(exchange, "idle"), std::vector<std::string>{"idle"}, inbox));
  auto recorder = std::make_shared<Recorder>();
  q->Callback(recorder);
  ASSERT_TRUE(q->Consume(routed(exchange, "idle"), {"idle"}, -1, inbox.handler()).ok());

  std::this_thread::sleep_for(std::chrono::seconds(6));  // several heartbeat periods
  ASSERT_TRUE(q->Publish(routed(exchange), {"idle"}, "still here").ok());
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_TRUE(recorder->Events().empty());
  auto connections = server->Ctl({"-q", "--no-table-headers", "list_connections", "state"});
  ASSERT_TRUE(connections.ok()) << connections.error().message();
  EXPECT_EQ(*connections, "running\n");

  ASSERT_TRUE(server->Freeze());
  const bool noticed = recorder->WaitFor(1);
  ASSERT_TRUE(server->Thaw());
  ASSERT_TRUE(noticed);
  ASSERT_TRUE(recorder->WaitFor(2));
  EXPECT_EQ(recorder->Events(), (std::vector<std::string>{"Lost", "Connect"}));
  ASSERT_TRUE(q->Publish(routed(exchange), {"idle"}, "after").ok());
  ASSERT_TRUE(inbox.WaitFor(2));

  // Again while large messages are published as fast as they go: the
  // socket fills up, and a write waiting for the silent broker gives up too.
  std::atomic<bool> stop{false};
  std::atomic<size_t> failures{0};
  std::thread publisher([&] {
    const std::string big(64 * 1024, 'x');
    while (!stop) {
      if (!q->Publish(routed(exchange), {"bulk"}, big).ok()) {
        ++failures;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  StopAndJoin joinPublisher(stop, publisher);
  ASSERT_TRUE(server->Freeze());
  const bool noticedAgain = recorder->WaitFor(3);
  ASSERT_TRUE(server->Thaw());
  stop = true;
  publisher.join();
  ASSERT_TRUE(noticedAgain);
  EXPECT_GT(failures.load(), 0u);
  ASSERT_TRUE(recorder->WaitFor(4));
  EXPECT_EQ(recorder->Events(), (std::vector<std::string>{"Lost", "Connect", "Lost", "Connect"}));
  ASSERT_TRUE(q->Publish(routed(exchange), {"idle"}, "at last").ok());
  ASSERT_TRUE(inbox.WaitFor(3));
  EXPECT_EQ(inbox.Payloads().back(), "at last");
  q->Close();
}

// A broker that stops answering (SIGSTOP) under load is noticed after two
// heartbeat periods of silence, however long its socket still took
// messages: here they come slowly at first, so the socket takes them all,
// and after one period as fast as they go, so that a write waits for the
// frozen broker from then on. Every Publish returns within its limit, and
// the backend connects again once the broker answers.
TEST(RabbitClientTest, AFrozenBrokerIsNoticedAfterTwoSilentHeartbeatPeriodsUnderLoad) {
  constexpr std::chrono::seconds kHeartbeat(5);
  REQUIRE_OWN_RABBIT(server, fmt::format("heartbeat = {}\n", kHeartbeat.count()));
  RabbitMQConfig config = server->Config();
  config.Exchange = UniqueName("x-");
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  auto recorder = std::make_shared<Recorder>();
  q->Callback(recorder);

  std::atomic<bool> flood{false};
  std::atomic<bool> stop{false};
  std::atomic<size_t> failures{0};
  std::atomic<int64_t> longestMillis{0};
  std::thread publisher([&] {
    const std::string small(200, 's');
    const std::string big(64 * 1024, 'b');
    while (!stop) {
      const auto start = std::chrono::steady_clock::now();
      errors::Error err = q->Publish(context::Context(), {"load"}, flood ? big : small);
      const int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start).count();
      if (took > longestMillis) longestMillis = took;
      if (!err.ok()) {
        ++failures;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else if (!flood) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  });
  StopAndJoin joinPublisher(stop, publisher);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(server->Freeze());
  const auto frozen = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kHeartbeat);
  flood = true;
  const bool noticed = recorder->WaitFor(1);
  ASSERT_TRUE(server->Thaw());
  ASSERT_TRUE(noticed);
  const auto silent = recorder->FirstAt() - frozen;
  std::printf("noticed %.1f s after the freeze\n", std::chrono::duration<double>(silent).count());
  // Two periods of silence, counted from the broker's last heartbeat
  // (before the freeze), plus the watch's own pace.
  EXPECT_LE(silent, 2 * kHeartbeat + kHeartbeat / 2);
  ASSERT_TRUE(recorder->WaitFor(2));
  stop = true;
  publisher.join();
  EXPECT_EQ(recorder->Events(), (std::vector<std::string>{"Lost", "Connect"}));
  EXPECT_GT(failures.load(), 0u);
  EXPECT_LE(longestMillis.load(), 31000);
  ASSERT_TRUE(q->Publish(context::Context(), {"after"}, "x").ok());
  q->Close();
}

// The broker closes the connection (an operator's forced close) and later
// restarts. Each time: "RabbitMQ Lost错误" once, Lost on every callback in
// registration order, operations failing at once while no connection is up,
// then "RabbitMQ 已连接" and Connect, where the owner subscribes again.
TEST(RabbitClientTest, ForcedCloseAndBrokerRestartAreReportedAndRecovered) {
  CaptureLog();
  const size_t lostBefore = Matching(ReadLog(), "ERROR", "RabbitMQ Lost错误: ").size();
  const size_t connectedBefore = Matching(ReadLog(), "INFO", "RabbitMQ 已连接 amqp://").size();
  REQUIRE_OWN_RABBIT(server, "");
  const RabbitMQConfig config = server->Config();
  const std::string exchange = UniqueName("x-");
  const context::Context sub = routed(exchange, "renewed");
  Inbox own;
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  q->Callback(std::make_shared<Resubscriber>(sub, std::vector<std::string>{"own", "#"}, own));
  q->Callback(first);
  q->Callback(second);
  ASSERT_TRUE(q->Consume(sub, {"own", "#"}, -1, own.handler()).ok());
  ASSERT_TRUE(q->Publish(routed(exchange), {"own", "before"}, "0").ok());
  ASSERT_TRUE(own.WaitFor(1));

  // Forced close: the broker stays up, the backend is back within a second
  // or two.
  auto closed = server->Ctl({"close_all_connections", "--global", "test"});
  ASSERT_TRUE(closed.ok()) << closed.error().message();
  ASSERT_TRUE(first->WaitFor(2));
  ASSERT_TRUE(second->WaitFor(2));
  ASSERT_TRUE(q->Publish(routed(exchange), {"own", "forced"}, "1").ok());
  ASSERT_TRUE(own.WaitFor(2));

  // Restart: while the broker is away every operation fails at once.
  server->Stop();
  ASSERT_TRUE(first->WaitFor(3));
  EXPECT_EQ(q->Publish(routed(exchange), {"own", "down"}, "lost").message(), kNotConnectedError);
  EXPECT_EQ(q->Consume(sub, {"own", "#"}, -1, own.handler()).message(), kNotConnectedError);
  EXPECT_EQ(q->UnSubscription(context::Context(), {"own", "#"}).message(), kNotConnectedError);
  ASSERT_TRUE(server->Start().ok());
  ASSERT_TRUE(first->WaitFor(4));
  ASSERT_TRUE(second->WaitFor(4));
  const std::vector<std::string> want = {"Lost", "Connect", "Lost", "Connect"};
  EXPECT_EQ(first->Events(), want);
  EXPECT_EQ(second->Events(), want);

  // Dispatched in registration order: the subscription was renewed before
  // the recorders saw Connect.
  ASSERT_TRUE(q->Publish(routed(exchange), {"own", "after"}, "2").ok());
  ASSERT_TRUE(own.WaitFor(3));
  EXPECT_EQ(own.Payloads(), (std::vector<std::string>{"0", "1", "2"}));
  q->Close();

  EXPECT_EQ(Matching(ReadLog(), "ERROR", "RabbitMQ Lost错误: ").size() - lostBefore, 2u);
  EXPECT_EQ(Matching(ReadLog(), "INFO", "RabbitMQ 已连接 amqp://").size() - connectedBefore, 3u);
  for (const LogRecord& r : Matching(ReadLog(), "INFO", "RabbitMQ 已连接")) {
    EXPECT_EQ(r.msg.find(config.Password), std::string::npos) << r.msg;
  }
}

// Thousands of asynchronous publishes from two threads, a fifth of them
// made from inside another publish's done (on the I/O thread): every done
// is called exactly once, in whatever order, and every message reaches a
// subscriber, with and without publisher confirms.
TEST(RabbitClientTest, AsyncPublishesCompleteExactlyOnceEach) {
  REQUIRE_SHARED_RABBIT(shared);
  for (bool confirm : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "confirm " << confirm);
    RabbitMQConfig config = shared;
    config.Exchange = UniqueName("async-");
    config.Confirm = confirm;
    Inbox inbox;  // outlives the queues
    std::unique_ptr<MQ> subscriber = mustConnect(shared);
    std::unique_ptr<MQ> q = mustConnect(config);
    ASSERT_TRUE(subscriber && q);
    ASSERT_TRUE(subscriber->Consume(routed(config.Exchange, UniqueName("counted-")), {"n", "#"}, -1, inbox.handler()).ok());

    constexpr size_t kDirect = 4000, kChained = 1000, kTotal = kDirect + kChained;
    Completions completions(kTotal);
    auto publish = [&](size_t i, PublishDone done) {
      q->PublishAsync(context::Context(), {"n", std::to_string(i % 7)}, std::to_string(i), std::move(done));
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
    ASSERT_TRUE(inbox.WaitFor(kTotal));
    const std::vector<std::string> payloads = inbox.Payloads();
    EXPECT_EQ(std::set<std::string>(payloads.begin(), payloads.end()).size(), kTotal);
    q->Close();
    subscriber->Close();
    EXPECT_TRUE(completions.Repeated().empty()) << completions.Repeated().size() << " dones ran twice";
  }
}

// With confirms a publish completes with the broker's basic.ack, and the
// thread that publishes never waits for it: to a frozen broker (SIGSTOP)
// PublishAsync returns at once and its done stays open until the broker
// answers again, or fails with the time-out once the bound passes: the
// call context's deadline, or the operation limit (30 s; shorter here)
// when the context sets none. Publish waits for the same outcome.
TEST(RabbitClientTest, WithConfirmsAPublishToAFrozenBrokerCompletesWhenItAnswersOrTheBoundPasses) {
  using std::chrono::milliseconds;
  REQUIRE_OWN_RABBIT(server, "");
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
       std::string(kOperationTimeoutError)},
      {"the operation limit passes", milliseconds(0), milliseconds(1500), false, false,
       std::string(kOperationTimeoutError)},
      {"Publish waits for the same bound", milliseconds(1500), milliseconds(0), false, true,
       std::string(kOperationTimeoutError)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RabbitMQConfig config = server->Config();
    config.Exchange = UniqueName("frozen-");
    config.Confirm = true;
    LimitForTest limit(c.limit);
    std::unique_ptr<MQ> q = mustConnect(config);
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(q->Publish(context::Context(), {"before"}, "x").ok());

    ASSERT_TRUE(server->Freeze());
    auto [ctx, cancel] = c.contextDeadline.count() > 0 ? context::WithTimeout(context::Context(), c.contextDeadline)
                                                        : context::WithCancel(context::Context());
    Completions completions(1);
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::thread publisher;
    if (c.sync) {
      publisher = std::thread([&, ctx = ctx] { completions.Done(0)(q->Publish(ctx, {"frozen"}, "x")); });
    } else {
      q->PublishAsync(ctx, {"frozen"}, "x", completions.Done(0));
      EXPECT_FALSE(completions.Called(0)) << "PublishAsync waited for the broker";
    }
    cancel();  // no deadline: the publish goes on
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_FALSE(completions.Called(0)) << "completed while the broker was frozen: " << completions.Outcome(0);
    if (c.thaw) {
      ASSERT_TRUE(server->Thaw());
    }
    // Well within the 30 s the limit would otherwise allow, and the 20 s
    // after which the silence would end the connection.
    const bool completed = completions.WaitFor(1, std::chrono::seconds(15));
    if (publisher.joinable()) publisher.join();
    ASSERT_TRUE(server->Thaw());
    ASSERT_TRUE(completed) << "no outcome while the broker stayed frozen";
    EXPECT_EQ(completions.Outcome(0), c.want);
    if (!c.thaw) {
      EXPECT_GE(completions.At(0) - start, milliseconds(1500));
    }
    q->Close();
  }
}

// With confirms, a message the broker drops (its exchange was deleted while
// in use) fails with the broker's refusal instead of passing for published.
TEST(RabbitClientTest, WithConfirmsAMessageToADeletedExchangeFails) {
  REQUIRE_SHARED_RABBIT(shared);
  RabbitMQConfig config = shared;
  config.Exchange = UniqueName("deleted-");
  config.Confirm = true;
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  Observer observer(shared);
  ASSERT_TRUE(observer.ok());
  const context::Context ctx;
  ASSERT_TRUE(q->Publish(ctx, {"data", "before"}, "0").ok());
  ASSERT_TRUE(observer.DeleteExchange(config.Exchange));
  errors::Error err = q->Publish(ctx, {"data", "meanwhile"}, "dropped");
  EXPECT_NE(err.message().find("AMQP server error 404: NOT_FOUND"), std::string::npos) << err.message();
  // The channel is opened again and the exchange declared again.
  const std::string queue = UniqueName("observed-");
  ASSERT_TRUE(observer.Bind(queue, config.Exchange, "#"));
  ASSERT_TRUE(q->Publish(ctx, {"data", "after"}, "after").ok());
  std::optional<Observer::Message> m = observer.Get(queue);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->body, "after");
  q->Close();
}

// A broker that freezes under steady publishing (1,000 points a second) and
// is then killed: with confirms, every publish reported as a success is in
// the broker's quorum queue when it comes back. Those made while it was
// frozen were never confirmed and fail when the connection dies. (Without
// confirms every message written into the frozen broker's socket was
// reported published, and all of them were lost.)
TEST(RabbitClientTest, WithConfirmsAFrozenThenKilledBrokerLosesNothingReportedPublished) {
  REQUIRE_OWN_RABBIT(server, "");
  RabbitMQConfig config = server->Config();
  config.Exchange = UniqueName("crash-");
  config.Confirm = true;
  const std::string queue = UniqueName("kept-");
  {
    Observer observer(config);
    ASSERT_TRUE(observer.ok());
    ASSERT_TRUE(observer.BindQuorum(queue, config.Exchange, "#"));
  }
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  auto recorder = std::make_shared<Recorder>();
  q->Callback(recorder);

  constexpr size_t kMost = 60000;
  Completions completions(kMost);
  std::atomic<bool> stop{false};
  std::atomic<size_t> published{0};
  std::thread publisher([&] {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kMost && !stop; ++i) {
      q->PublishAsync(context::Context(), {"point", std::to_string(i)}, std::to_string(i), completions.Done(i));
      published = i + 1;
      std::this_thread::sleep_until(start + std::chrono::milliseconds(i + 1));
    }
  });
  StopAndJoin joinPublisher(stop, publisher);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(server->Freeze());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  server->Kill();
  ASSERT_TRUE(recorder->WaitFor(1));  // the loss is noticed
  stop = true;
  publisher.join();
  const size_t n = published;
  ASSERT_TRUE(completions.WaitFor(n)) << completions.Completed() << " of " << n << " completed";

  ASSERT_TRUE(server->Start().ok());
  Observer observer(config);
  ASSERT_TRUE(observer.ok());
  std::optional<std::vector<std::string>> kept = observer.Drain(queue, std::chrono::seconds(2));
  ASSERT_TRUE(kept.has_value());
  const std::set<std::string> inQueue(kept->begin(), kept->end());
  size_t confirmed = 0;
  std::vector<size_t> lost;
  for (size_t i = 0; i < n; ++i) {
    if (!completions.Outcome(i).empty()) continue;
    ++confirmed;
    if (inQueue.count(std::to_string(i)) == 0) lost.push_back(i);
  }
  std::printf("%zu published, %zu reported published, %zu failed, %zu in the queue, %zu lost\n", n, confirmed,
              n - confirmed, inQueue.size(), lost.size());
  EXPECT_GT(confirmed, 1000u);
  EXPECT_LT(confirmed, n) << "the publishes into the frozen broker succeeded";
  EXPECT_TRUE(lost.empty()) << lost.size() << " reported published and lost, e.g. " << lost.front();
  q->Close();
}

// Close ends what is under way: with confirms, publications to a frozen
// broker waiting for its basic.ack have all completed, with kClosedError, by
// the time Close returns, and none completes again later.
TEST(RabbitClientTest, CloseFailsEveryOutstandingPublish) {
  REQUIRE_OWN_RABBIT(server, "");
  RabbitMQConfig config = server->Config();
  config.Exchange = UniqueName("close-");
  config.Confirm = true;
  std::unique_ptr<MQ> q = mustConnect(config);
  ASSERT_NE(q, nullptr);
  ASSERT_TRUE(q->Publish(context::Context(), {"before"}, "x").ok());
  ASSERT_TRUE(server->Freeze());
  constexpr size_t kPublishes = 1000;
  Completions completions(kPublishes);
  for (size_t i = 0; i < kPublishes; ++i) {
    q->PublishAsync(context::Context(), {"n"}, std::to_string(i), completions.Done(i));
  }
  EXPECT_EQ(completions.Completed(), 0u);
  const auto start = std::chrono::steady_clock::now();
  q->Close();
  // Close gives the broker a short grace, not the 30 s of the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(completions.Tally(), (std::map<std::string, size_t>{{std::string(kClosedError), kPublishes}}));
  ASSERT_TRUE(server->Thaw());
  q.reset();
  EXPECT_TRUE(completions.Repeated().empty());
}

}  // namespace
}  // namespace mq
