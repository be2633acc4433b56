#include "sdk/mq/rabbit/rabbit_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <absl/base/thread_annotations.h>
#include <fmt/format.h>

#include "sdk/logger/logger.h"
#include "sdk/mq/internal/backoff.h"
#include "sdk/mq/internal/completion.h"
#include "sdk/mq/internal/connection_events.h"
#include "sdk/mq/internal/log_throttle.h"
#include "sdk/mq/internal/operation_limit.h"
#include "sdk/mq/internal/pending_operations.h"
#include "sdk/mq/internal/subscriptions.h"
#include "sdk/mq/rabbit/internal/amqp_connection.h"
#include "sdk/mq/topic.h"
#include "sdk/sync/mutex.h"
#include "sdk/sync/thread.h"
#include "sdk/sync/wake_fd.h"

namespace mq {
namespace {

using concurrent::CondVar;
using concurrent::Mutex;
using concurrent::MutexLock;
using internal::AmqpConnection;
using internal::PendingOperations;

// How the backend uses rabbitmq-c.
//
// A rabbitmq-c connection is not thread-safe, and its heartbeats are only
// sent and checked while some call of the library runs. So one I/O thread
// owns the connection and is the only thread that ever calls the library on
// it: it makes every AMQP request, reads every frame the broker sends, sends
// the heartbeats (it looks at the connection at least once a second even
// when nothing happens) and re-establishes the connection after a loss.
// PublishAsync, Consume and UnSubscription put an operation on a short
// queue and wake the I/O thread (an eventfd it polls beside the socket);
// the I/O thread reports each outcome to the operation's done (Consume,
// UnSubscription and Publish wait for it). The I/O thread takes the whole
// queue at once, so concurrent publishers share its wake-ups.
//
// Channels: one publishing channel (number 1), opened on the first Publish
// of each connection and reused by every Publish after it. Each
// subscription has a channel of its own, taken from the lowest free number
// and given back when the subscription ends (by UnSubscription, by a new
// Consume with the same parts, or by the broker closing it), so the channels
// in use are one plus the live subscriptions whatever the number of
// operations. Frames of a channel closed by us are drained before its number
// is used again.
//
// Without Confirm, a publication completes once it is written to the
// socket. With Confirm, the publishing channel is put in confirm mode each
// time it is opened: the I/O thread keeps each written publication by its
// delivery tag and completes it when the broker's basic.ack (or basic.nack)
// for it arrives; those still unconfirmed fail when the channel is closed
// (after the confirmations read before the close are handled) or the
// connection is lost.
//
// Either way the broker refuses a publication (its exchange does not exist)
// only by closing the publishing channel, after which it drops every
// message sent on the channel until it is opened again. Hence:
//  - the configured exchange is declared whenever the channel is opened;
//  - a Publish to an exchange not known to exist on this channel first
//    checks it (a passive declaration, one round trip per exchange), and
//    fails with the broker's refusal when it is missing;
//  - when the broker closes the channel all the same (an exchange deleted
//    while in use), the I/O thread opens it again as soon as it reads the
//    close, before any further operation: it declares the configured
//    exchange again and forgets the exchanges it knew, so the next Publish
//    to any other one checks it again. Without Confirm, the messages
//    written between the refusal and the moment the I/O thread reads it
//    are lost without an error, like those written just before a
//    connection breaks; with Confirm they fail.
// Refusals the broker can repeat for every message are logged through a
// throttle.
//
// Deliveries are read by the I/O thread and handed, by consumer tag, to the
// shared subscription table, whose one handler thread calls the handlers in
// delivery order: a slow handler never holds up heartbeats or publishers, and
// a handler may itself publish.
//
// A broker that stops answering: rabbitmq-c notices while it waits for a
// frame (nothing for two heartbeat periods) or for the reply to a request
// (the RPC time-out), and breaks the connection. A write, though, it waits
// for without limit (a poll without time-out once the socket is full), and
// under load the I/O thread is in such a write when the broker's silence
// runs out. So a watch thread looks at the connection four times a second,
// from outside the library, and shuts the socket down (the write fails and
// the connection is lost as any other) when
//  - nothing has arrived from the broker for two heartbeat periods: the
//    kernel's record of the socket (TCP_INFO) says when data last came in,
//    whatever the I/O thread is doing, so a frozen broker is noticed after
//    the same silence under any load as on an idle connection; or
//  - one step of the I/O thread (an operation, or reading what came in) has
//    taken two heartbeat periods: a broker that still sends heartbeats but
//    reads nothing.
// The watch thread also fails every operation whose deadline has passed (30
// s, or the context's deadline for a publication), whatever the I/O thread
// is doing; the I/O thread skips an operation that failed so before it
// began it.
//
// Lost connection: the I/O thread marks the backend down (operations fail at
// once), fails the operations still queued with the cause, forgets every
// subscription (its channel died with the connection), logs, dispatches Lost,
// and retries with a growing pause; a new connection dispatches Connect.
// The dispatch runs on the events thread, so a callback may subscribe again.
// Nothing published while the connection is down is kept for later (see
// rabbit_client.h for why).
constexpr int kHeartbeatSeconds = 10;
constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(20);
constexpr std::chrono::milliseconds kRpcTimeout = std::chrono::seconds(10);
// How often the watch thread looks at the connection.
constexpr std::chrono::milliseconds kWatchInterval(250);
constexpr std::chrono::nanoseconds kMinRetryInterval = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kMaxRetryInterval = std::chrono::seconds(30);
// The I/O thread looks at an idle connection this often, or four times per
// heartbeat period when the broker asked for a shorter one than ours: a
// heartbeat goes out at most this late, well within the two periods a
// broker waits.
constexpr std::chrono::milliseconds kTick = std::chrono::seconds(1);
constexpr std::chrono::milliseconds kMinTick = std::chrono::milliseconds(100);
// Close gives the connection.close handshake this long, and before it, with
// confirms, the broker's confirmation of what was published.
constexpr std::chrono::milliseconds kCloseGrace = std::chrono::seconds(1);
// Operations waiting for the I/O thread, which takes them all at once
// whenever it comes round; only reached when it is held up (a write to a
// broker that stopped reading, until the watch notices).
constexpr size_t kMaxQueuedOperations = 10000;
// Messages waiting for the handler thread.
constexpr size_t kHandlerQueueLength = 10000;
// Exchanges remembered as existing; past this many the memory starts anew
// (and each is checked again at its next use).
constexpr size_t kMaxKnownExchanges = 1024;
// One line per this interval for a refusal that may repeat per message.
constexpr std::chrono::seconds kRefusalLogInterval(10);

constexpr uint16_t kPublishChannel = 1;
constexpr std::string_view kContentType = "text/plain";
constexpr uint8_t kTransient = 1;
// AMQP short strings: exchange, queue, routing key and consumer tag.
constexpr size_t kMaxShortString = 255;

errors::Error CheckShortString(std::string_view what, std::string_view value) {
  if (value.size() <= kMaxShortString) return {};
  return errors::Errorf("AMQP error: {} longer than {} bytes", what, kMaxShortString);
}

enum class Entry { kText, kAbsent, kNotText };

// The text entry `key` of `ctx`.
Entry TextEntry(const context::Context& ctx, const char* key, std::string* out) {
  const std::any* v = ctx.Value(key);
  if (v == nullptr) return Entry::kAbsent;
  if (const auto* s = std::any_cast<std::string>(v)) {
    *out = *s;
    return Entry::kText;
  }
  if (const auto* c = std::any_cast<const char*>(v); c != nullptr && *c != nullptr) {
    *out = *c;
    return Entry::kText;
  }
  return Entry::kNotText;
}

std::chrono::milliseconds TickOf(const AmqpConnection& conn) {
  if (conn.heartbeatSeconds() <= 0) return kTick;
  const std::chrono::milliseconds quarter = std::chrono::seconds(conn.heartbeatSeconds()) / 4;
  return std::clamp(quarter, kMinTick, kTick);
}

// One call of PublishAsync, Consume or UnSubscription on its way through
// the I/O thread. The inputs are set before it is queued and only read
// after; the outcome goes through its ticket.
struct Operation {
  enum class Kind { kPublish, kConsume, kCancel };
  explicit Operation(Kind k) : kind(k) {}

  const Kind kind;
  std::string exchange;
  std::string queue;
  std::string key;  // routing key, or binding key and consumer tag
  std::string payload;
  internal::Subscriptions::Token token;  // Consume: the handler's entry
  // Completed by the I/O thread, by the watch thread once the deadline has
  // passed (the I/O thread then skips the operation if it has not begun
  // it), or by Close.
  PendingOperations::Ticket ticket;
};

// The RabbitMQ backend. Thread-safe.
class RabbitClient final : public MQ, private AmqpConnection::Sink {
 public:
  explicit RabbitClient(const RabbitMQConfig& config);
  ~RabbitClient() override;

  // Makes the first connection and starts the threads.
  errors::Error Open();

  void Close() override;
  std::optional<bool> Connected() const override;
  void Callback(std::shared_ptr<mq::Callback> callback) override;
  errors::Error Consume(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                        Handler handler) override;
  errors::Error Publish(const context::Context& ctx, const std::vector<std::string>& topicParams,
                        std::string_view payload) override;
  void PublishAsync(const context::Context& ctx, const std::vector<std::string>& topicParams, std::string payload,
                    PublishDone done) override;
  errors::Error UnSubscription(const context::Context& ctx, const std::vector<std::string>& topicParams) override;

 private:
  struct Consumer {
    uint16_t channel;
    internal::Subscriptions::Token token;
  };

  // Caller side: queues `op` for the I/O thread, which reports its outcome
  // to `done` (or the watch thread, once `deadline` has passed).
  void submit(const std::shared_ptr<Operation>& op, PublishDone done,
              std::chrono::steady_clock::time_point deadline);
  // The watch thread: shuts the socket down when the broker has been silent,
  // or the I/O thread stuck in one step, for too long, and fails the
  // operations whose deadline has passed.
  void watchLoop();
  void watch() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // I/O thread (and Open/Close while no I/O thread runs).
  void ioLoop();
  void run(Operation& op);
  errors::Error publish(const Operation& op);
  // Opens the publishing channel (in confirm mode with Confirm) and
  // declares the configured exchange.
  errors::Error openPublishChannel();
  // Opens the publishing channel, in confirm mode with Confirm.
  errors::Error openPublishingChannel();
  // Fails the publications the closed publishing channel left unconfirmed,
  // with `why`, once the frames the library read before the close (which
  // may confirm some of them) are handled.
  void failUnconfirmed(const errors::Error& why);
  // Completes the unconfirmed publications up to `tag` (only `tag` unless
  // `multiple`) with `result`.
  void confirm(uint64_t tag, bool multiple, const errors::Error& result);
  // Checks, once per channel, that `exchange` exists.
  errors::Error checkExchange(const std::string& exchange);
  // After the broker closed the publishing channel: opens it again.
  void restorePublishChannel();
  // Pump, then whatever the frames it handled asked for.
  void pump(std::chrono::milliseconds wait);
  errors::Error consume(const Operation& op);
  errors::Error cancel(const Operation& op);
  errors::Error endConsumer(const std::string& tag);
  uint16_t freeChannel() const;
  // Dials and logs in; the socket is visible to Close meanwhile.
  errors::Result<std::unique_ptr<AmqpConnection>> connect();
  // Waits and retries until connected (true) or closed (false).
  bool reconnect();
  void lost(errors::Error cause);
  void closeConnection();

  // AmqpConnection::Sink, called by Pump on the I/O thread.
  void Delivery(uint16_t channel, std::string consumerTag, std::string routingKey, std::string body) override;
  void ChannelClosed(uint16_t channel, errors::Error why) override;
  void Confirmed(uint16_t channel, uint64_t deliveryTag, bool multiple, bool ack) override;

  const RabbitMQConfig config_;
  const std::string dns_;  // password masked
  const AmqpConnection::Options options_;
  // Wakes the I/O thread from its poll; made by Open.
  concurrent::WakeFd wake_;

  // Owned by the I/O thread while it runs (by Open before, by Close after).
  std::unique_ptr<AmqpConnection> conn_;
  bool publishChannelOpen_ = false;
  // The broker closed the publishing channel; the I/O thread opens it again
  // before the next operation.
  bool reopenPublishChannel_ = false;
  // Exchanges declared or checked on the publishing channel since the broker
  // last closed it.
  std::set<std::string> knownExchanges_;
  // With Confirm: the delivery tag of the last message published on the
  // publishing channel (tags count from 1 on each channel), and the
  // publications the broker has not confirmed yet, by tag.
  uint64_t publishTag_ = 0;
  std::map<uint64_t, PendingOperations::Ticket> unconfirmed_;
  internal::LogThrottle channelClosedLog_{kRefusalLogInterval};
  internal::LogThrottle declareRefusedLog_{kRefusalLogInterval};
  std::map<std::string, Consumer> consumers_;  // by consumer tag
  std::map<uint16_t, std::string> channels_;   // consumer channels in use
  std::thread ioThread_;
  std::thread watchThread_;

  mutable Mutex mu_;
  CondVar stateCv_;  // closed_, ioDone_
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  // A connection is up: operations are accepted.
  bool connected_ ABSL_GUARDED_BY(mu_) = false;
  bool ioDone_ ABSL_GUARDED_BY(mu_) = false;
  std::deque<std::shared_ptr<Operation>> queue_ ABSL_GUARDED_BY(mu_);
  // The socket of the connection being made or in use, so that Close and
  // the stall watch can end I/O that would otherwise wait for a silent
  // broker. Set to -1 before the descriptor is closed, so it never names
  // another socket.
  int sockfd_ ABSL_GUARDED_BY(mu_) = -1;

  // Why the watch shut the current connection's socket down; empty while
  // it has not.
  std::string stallCause_ ABSL_GUARDED_BY(mu_);

  // For the watch: when the I/O thread began its current step (steady-clock
  // nanoseconds, 0 between steps; written by the I/O thread only), and the
  // silence, and the length of a step, that end this connection (two
  // heartbeat periods; no silence limit without heartbeats).
  std::atomic<int64_t> busySince_{0};
  std::atomic<int64_t> stallLimit_{0};
  std::atomic<int64_t> silenceLimit_{0};

  // Every operation submitted and not completed yet, with its deadline;
  // thread-safe itself.
  PendingOperations pending_;

  // Both thread-safe themselves.
  internal::ConnectionEvents events_;
  std::unique_ptr<internal::Subscriptions> subscriptions_;  // set by Open
};

AmqpConnection::Options ConnectionOptions(const RabbitMQConfig& config) {
  AmqpConnection::Options o;
  o.host = config.Host;
  o.port = static_cast<int>(config.Port);
  o.username = config.Username;
  o.password = config.Password;
  o.vhost = config.VHost.empty() ? "/" : config.VHost;
  o.heartbeatSeconds = kHeartbeatSeconds;
  o.connectTimeout = kConnectTimeout;
  o.rpcTimeout = kRpcTimeout;
  return o;
}

RabbitClient::RabbitClient(const RabbitMQConfig& config)
    : config_(config), dns_(RabbitDNS(config)), options_(ConnectionOptions(config)), events_(*this) {}

RabbitClient::~RabbitClient() {
  Close();
}

errors::Error RabbitClient::Open() {
  if (config_.Port <= 0 || config_.Port > 65535) {
    return errors::Errorf("{}{}: AMQP error: invalid port {}", kConnectErrorPrefix, dns_, config_.Port);
  }
  errors::Result<concurrent::WakeFd> wake = concurrent::WakeFd::Make();
  if (!wake.ok()) return errors::Errorf("RabbitMQ: eventfd: {}", wake.error());
  wake_ = std::move(wake).value();
  internal::Subscriptions::Options subscriptions;
  subscriptions.broker = "RabbitMQ";
  subscriptions.separator = std::string(kRabbitSeparator);
  // Deliveries name their consumer (DeliverTo); this is only for Deliver.
  subscriptions.matches = [](std::string_view filter, std::string_view topic) { return filter == topic; };
  subscriptions.threads = 1;  // handlers in delivery order
  subscriptions.queueLength = kHandlerQueueLength;
  ASSIGN_OR_RETURN(subscriptions_, internal::Subscriptions::Start(std::move(subscriptions)));

  auto made = connect();
  if (!made.ok()) return errors::Errorf("{}{}: {}", kConnectErrorPrefix, dns_, made.error());
  conn_ = std::move(made).value();
  {
    MutexLock l(&mu_);
    connected_ = true;
  }
  logger::Infof("RabbitMQ 已连接 {}", dns_);
  RETURN_IF_ERROR(events_.Start());
  ASSIGN_OR_RETURN(ioThread_, concurrent::StartThread("rabbit-io", [this] { ioLoop(); }));
  ASSIGN_OR_RETURN(watchThread_, concurrent::StartThread("rabbit-watch", [this] { watchLoop(); }));
  return {};
}

std::optional<bool> RabbitClient::Connected() const {
  MutexLock l(&mu_);
  return connected_;
}

void RabbitClient::Close() {
  {
    MutexLock l(&mu_);
    if (closed_) return;
    closed_ = true;
    // A login in progress would wait for its time-out.
    if (!connected_ && sockfd_ >= 0) ::shutdown(sockfd_, SHUT_RDWR);
  }
  stateCv_.SignalAll();
  wake_.Notify();
  if (ioThread_.joinable()) {
    {
      // The I/O thread finishes the operations already queued and closes
      // the connection; past the grace, its socket is shut down so that no
      // I/O keeps it waiting.
      MutexLock l(&mu_);
      const std::chrono::steady_clock::time_point deadline =
          std::chrono::steady_clock::now() + 2 * kCloseGrace;
      while (!ioDone_) {
        if (stateCv_.WaitWithDeadline(&mu_, deadline)) break;
      }
      if (!ioDone_ && sockfd_ >= 0) ::shutdown(sockfd_, SHUT_RDWR);
    }
    ioThread_.join();
  } else if (conn_ != nullptr) {
    closeConnection();
  }
  if (watchThread_.joinable()) watchThread_.join();
  events_.Stop();
  if (subscriptions_) subscriptions_->Stop();
  // The I/O thread has reported what it could; anything else (an operation
  // it had not reached) gets the answer it would get from now on.
  pending_.FailAll(errors::New(std::string(kClosedError)));
}

void RabbitClient::Callback(std::shared_ptr<mq::Callback> callback) { events_.Register(std::move(callback)); }

errors::Error RabbitClient::Publish(const context::Context& ctx, const std::vector<std::string>& topicParams,
                                    std::string_view payload) {
  return internal::AwaitDone([&](PublishDone done) {
    PublishAsync(ctx, topicParams, std::string(payload), std::move(done));
  });
}

void RabbitClient::PublishAsync(const context::Context& ctx, const std::vector<std::string>& topicParams,
                                std::string payload, PublishDone done) {
  auto op = std::make_shared<Operation>(Operation::Kind::kPublish);
  switch (TextEntry(ctx, kExchangeEntry, &op->exchange)) {
    case Entry::kText:
      break;
    case Entry::kAbsent:
      // The system's own publishers (points, warnings, log lines) name no
      // exchange: they publish to the configured one.
      if (config_.Exchange.empty()) return done(errors::New(std::string(kExchangeNotFoundError)));
      op->exchange = config_.Exchange;
      break;
    case Entry::kNotText:
      return done(errors::New(std::string(kExchangeNotFoundError)));
  }
  op->key = JoinTopic(topicParams, kRabbitSeparator);
  if (errors::Error err = CheckShortString("exchange name", op->exchange); !err.ok()) return done(std::move(err));
  if (errors::Error err = CheckShortString("routing key", op->key); !err.ok()) return done(std::move(err));
  op->payload = std::move(payload);
  submit(op, std::move(done), internal::OperationDeadline(ctx));
}

errors::Error RabbitClient::Consume(const context::Context& ctx, const std::vector<std::string>& topicParams,
                                    int splitN, Handler handler) {
  auto op = std::make_shared<Operation>(Operation::Kind::kConsume);
  if (TextEntry(ctx, kQueueEntry, &op->queue) != Entry::kText) return errors::New(std::string(kQueueNotFoundError));
  if (TextEntry(ctx, kExchangeEntry, &op->exchange) != Entry::kText) {
    return errors::New(std::string(kExchangeNotFoundError));
  }
  op->key = JoinTopic(topicParams, kRabbitSeparator);
  RETURN_IF_ERROR(CheckShortString("queue name", op->queue));
  RETURN_IF_ERROR(CheckShortString("exchange name", op->exchange));
  RETURN_IF_ERROR(CheckShortString("binding key", op->key));
  // The handler goes in first so that nothing delivered right after the
  // broker's acknowledgement is missed.
  op->token = subscriptions_->Add(op->key, splitN, std::move(handler));
  errors::Error err =
      internal::AwaitDone([&](PublishDone done) { submit(op, std::move(done), internal::OperationDeadline()); });
  if (!err.ok()) subscriptions_->RemoveIf(op->key, op->token);
  return err;
}

errors::Error RabbitClient::UnSubscription(const context::Context&, const std::vector<std::string>& topicParams) {
  auto op = std::make_shared<Operation>(Operation::Kind::kCancel);
  op->key = JoinTopic(topicParams, kRabbitSeparator);
  RETURN_IF_ERROR(CheckShortString("consumer tag", op->key));
  subscriptions_->Remove(op->key);
  return internal::AwaitDone([&](PublishDone done) { submit(op, std::move(done), internal::OperationDeadline()); });
}

void RabbitClient::submit(const std::shared_ptr<Operation>& op, PublishDone done,
                          std::chrono::steady_clock::time_point deadline) {
  op->ticket = pending_.Add(std::move(done), deadline, errors::New(std::string(kOperationTimeoutError)));
  errors::Error refused;
  bool first = false;
  {
    MutexLock l(&mu_);
    if (closed_) {
      refused = errors::New(std::string(kClosedError));
    } else if (!connected_) {
      refused = errors::New(std::string(kNotConnectedError));
    } else if (queue_.size() >= kMaxQueuedOperations) {
      refused = errors::New("RabbitMQ 操作队列已满");
    } else {
      first = queue_.empty();
      queue_.push_back(op);
    }
  }
  if (!refused.ok()) {
    pending_.Complete(op->ticket, std::move(refused));
    return;
  }
  // With operations already queued the I/O thread has been woken and will
  // take this one with them.
  if (first) wake_.Notify();
}

void RabbitClient::watchLoop() {
  while (true) {
    {
      MutexLock l(&mu_);
      if (closed_) return;
      stateCv_.WaitWithTimeout(&mu_, kWatchInterval);
      if (closed_) return;
      watch();
    }
    // Also when the I/O thread is held up in a write: the deadline is the
    // caller's, whatever the broker does.
    pending_.Expire(std::chrono::steady_clock::now());
  }
}

void RabbitClient::watch() {
  if (!connected_ || sockfd_ < 0 || !stallCause_.empty()) return;
  const auto seconds = [](int64_t nanos) {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(nanos)).count();
  };
  const int64_t silenceLimit = silenceLimit_.load();
  tcp_info info{};
  socklen_t len = sizeof info;
  if (silenceLimit > 0 && ::getsockopt(sockfd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
      std::chrono::nanoseconds(std::chrono::milliseconds(info.tcpi_last_data_recv)).count() >= silenceLimit) {
    stallCause_ = fmt::format("AMQP error: heartbeat timeout, nothing heard from the broker for {}s",
                              seconds(silenceLimit));
  } else if (const int64_t since = busySince_.load();
             since != 0 && std::chrono::steady_clock::now().time_since_epoch().count() - since >= stallLimit_.load()) {
    stallCause_ = fmt::format("AMQP error: the broker accepted nothing for {}s", seconds(stallLimit_.load()));
  } else {
    return;
  }
  // The I/O thread's write or wait fails at once and reports the loss.
  ::shutdown(sockfd_, SHUT_RDWR);
}

// Marks a step of the I/O thread for the watch. Steps may nest (an
// operation that reads what came in); the outermost one counts.
class BusyMark {
 public:
  explicit BusyMark(std::atomic<int64_t>& since) : since_(since), outermost_(since.load() == 0) {
    if (outermost_) since_ = std::chrono::steady_clock::now().time_since_epoch().count();
  }
  ~BusyMark() {
    if (outermost_) since_ = 0;
  }
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;

 private:
  std::atomic<int64_t>& since_;
  const bool outermost_;
};

void RabbitClient::ioLoop() {
  std::chrono::milliseconds tick = TickOf(*conn_);
  std::chrono::steady_clock::time_point nextTick = std::chrono::steady_clock::now() + tick;
  while (true) {
    if (conn_ == nullptr) {
      if (!reconnect()) break;
      tick = TickOf(*conn_);
      nextTick = std::chrono::steady_clock::now() + tick;
    }
    std::deque<std::shared_ptr<Operation>> batch;
    bool closing = false;
    {
      MutexLock l(&mu_);
      batch.swap(queue_);
      closing = closed_;
    }
    for (const std::shared_ptr<Operation>& op : batch) run(*op);
    // What came in meanwhile: refusals of the publications just sent, say.
    pump(std::chrono::milliseconds(0));
    if (conn_->broken()) {
      lost(conn_->brokenError());
      continue;
    }
    if (closing) break;
    {
      MutexLock l(&mu_);
      if (!queue_.empty() || closed_) continue;
    }

    // Nothing to do: wait for the broker, a caller or the next tick.
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    int waitMillis = 0;
    if (!conn_->Buffered() && nextTick > now) {
      waitMillis = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now).count()) + 1;
    }
    pollfd fds[2] = {{conn_->fd(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, waitMillis);
    if (n > 0 && (fds[1].revents & POLLIN) != 0) wake_.Drain();
    if (std::chrono::steady_clock::now() >= nextTick) {
      nextTick = std::chrono::steady_clock::now() + tick;
      // Waiting a little lets the library send a heartbeat that is due and
      // notice a broker that has been silent for two heartbeat periods.
      pump(std::chrono::milliseconds(1));
    } else if (conn_->Buffered() || (n > 0 && fds[0].revents != 0)) {
      pump(std::chrono::milliseconds(0));
    }
    if (conn_->broken()) lost(conn_->brokenError());
  }

  // Closing: what was queued before Close ran above; nothing more comes in.
  std::deque<std::shared_ptr<Operation>> left;
  {
    MutexLock l(&mu_);
    left.swap(queue_);
  }
  for (const std::shared_ptr<Operation>& op : left) pending_.Complete(op->ticket, errors::New(std::string(kClosedError)));
  // The broker's confirmation of what was published is read for a little
  // while before the connection closes.
  const std::chrono::steady_clock::time_point graceEnd = std::chrono::steady_clock::now() + kCloseGrace;
  while (conn_ != nullptr && !conn_->broken() && !unconfirmed_.empty() &&
         std::chrono::steady_clock::now() < graceEnd) {
    pump(std::chrono::milliseconds(50));
  }
  closeConnection();
  for (auto& [tag, ticket] : unconfirmed_) pending_.Complete(ticket, errors::New(std::string(kClosedError)));
  unconfirmed_.clear();
  {
    MutexLock l(&mu_);
    ioDone_ = true;
  }
  stateCv_.SignalAll();
}

void RabbitClient::closeConnection() {
  if (conn_ == nullptr) return;
  if (!conn_->broken()) {
    errors::Error err = conn_->Close(kCloseGrace);
    if (!err.ok()) logger::Errorf("rabbitmq close error: {}", err);
  }
  {
    MutexLock l(&mu_);
    connected_ = false;
    sockfd_ = -1;
  }
  conn_.reset();
}

void RabbitClient::run(Operation& op) {
  // The deadline passed while it waited: the caller was told it failed.
  if (pending_.Completed(op.ticket)) return;
  BusyMark busy(busySince_);
  if (conn_->broken()) {
    pending_.Complete(op.ticket, conn_->brokenError());
    return;
  }
  switch (op.kind) {
    case Operation::Kind::kPublish: {
      errors::Error err = publish(op);
      if (err.ok() && config_.Confirm) {
        // Completed by the broker's basic.ack or basic.nack.
        unconfirmed_.emplace(publishTag_, op.ticket);
        return;
      }
      pending_.Complete(op.ticket, std::move(err));
      return;
    }
    case Operation::Kind::kConsume: {
      errors::Error err = consume(op);
      // The deadline passed meanwhile: the caller took its handler back.
      if (!pending_.Complete(op.ticket, err) && err.ok()) endConsumer(op.key).IgnoreError();
      return;
    }
    case Operation::Kind::kCancel:
      pending_.Complete(op.ticket, cancel(op));
      return;
  }
}

errors::Error RabbitClient::openPublishingChannel() {
  RETURN_IF_ERROR(conn_->OpenChannel(kPublishChannel));
  if (config_.Confirm) {
    errors::Error err = conn_->SelectConfirms(kPublishChannel);
    if (!err.ok()) {
      // Refused (the channel is closed again) or the connection broke.
      if (!conn_->broken()) failUnconfirmed(err);
      return err;
    }
  }
  publishTag_ = 0;
  publishChannelOpen_ = true;
  return {};
}

errors::Error RabbitClient::openPublishChannel() {
  RETURN_IF_ERROR(openPublishingChannel());
  if (config_.Exchange.empty() || knownExchanges_.count(config_.Exchange) > 0) return {};
  errors::Error err = conn_->DeclareExchange(kPublishChannel, config_.Exchange, "topic", /*durable=*/true,
                                             /*autoDelete=*/false, /*internal=*/false);
  if (err.ok()) {
    knownExchanges_.insert(config_.Exchange);
    return {};
  }
  if (conn_->broken()) return err;
  // Refused: it exists with other settings (then it is used as it is), or
  // this user may not declare it. Publish checks whether it exists.
  if (uint64_t held = 0; declareRefusedLog_.Allow(&held)) {
    logger::Errorf("RabbitMQ 声明交换机{}错误: {}{}", config_.Exchange, err, internal::HeldBackNote(held));
  }
  // The refusal closed the channel; nothing was published on it yet.
  publishChannelOpen_ = false;
  return openPublishingChannel();
}

errors::Error RabbitClient::checkExchange(const std::string& exchange) {
  // The default exchange ("") always exists and cannot be declared.
  if (exchange.empty() || knownExchanges_.count(exchange) > 0) return {};
  errors::Error err = conn_->CheckExchange(kPublishChannel, exchange);
  if (err.ok()) {
    if (knownExchanges_.size() >= kMaxKnownExchanges) knownExchanges_.clear();
    knownExchanges_.insert(exchange);
    return {};
  }
  if (conn_->broken()) return err;
  // The refusal closed the channel. It may also have been the broker's
  // refusal of an earlier publication, read in place of the answer: the
  // exchanges known so far are checked again too, and the publications
  // still unconfirmed on that channel fail.
  publishChannelOpen_ = false;
  knownExchanges_.clear();
  failUnconfirmed(err);
  errors::Error reopened = openPublishChannel();
  if (!reopened.ok()) return reopened;
  return err;
}

errors::Error RabbitClient::publish(const Operation& op) {
  if (!publishChannelOpen_) RETURN_IF_ERROR(openPublishChannel());
  RETURN_IF_ERROR(checkExchange(op.exchange));
  RETURN_IF_ERROR(conn_->Publish(kPublishChannel, op.exchange, op.key, kContentType, kTransient, op.payload));
  ++publishTag_;
  return {};
}

void RabbitClient::failUnconfirmed(const errors::Error& why) {
  if (unconfirmed_.empty()) return;
  // Confirmations the broker sent before it closed the channel may wait in
  // the library, read while it waited for a reply: they go first.
  while (!conn_->broken() && conn_->FramesQueued()) conn_->Pump(*this, std::chrono::milliseconds(0));
  std::map<uint64_t, PendingOperations::Ticket> left;
  left.swap(unconfirmed_);
  for (auto& [tag, ticket] : left) pending_.Complete(ticket, why);
}

void RabbitClient::confirm(uint64_t tag, bool multiple, const errors::Error& result) {
  auto end = multiple ? unconfirmed_.upper_bound(tag) : unconfirmed_.find(tag);
  auto begin = multiple ? unconfirmed_.begin() : end;
  if (!multiple) {
    if (end == unconfirmed_.end()) return;
    ++end;
  }
  std::vector<PendingOperations::Ticket> done;
  for (auto it = begin; it != end; ++it) done.push_back(std::move(it->second));
  unconfirmed_.erase(begin, end);
  for (const PendingOperations::Ticket& ticket : done) pending_.Complete(ticket, result);
}

void RabbitClient::restorePublishChannel() {
  reopenPublishChannel_ = false;
  if (publishChannelOpen_ || conn_->broken()) return;
  // A failure here is reported by the next Publish, which tries again.
  openPublishChannel().IgnoreError();
}

void RabbitClient::pump(std::chrono::milliseconds wait) {
  BusyMark busy(busySince_);
  conn_->Pump(*this, wait);
  if (reopenPublishChannel_ && !conn_->broken()) restorePublishChannel();
}

uint16_t RabbitClient::freeChannel() const {
  int next = kPublishChannel + 1;
  for (const auto& [channel, tag] : channels_) {
    if (channel != next) break;
    ++next;
  }
  return next <= conn_->channelMax() ? static_cast<uint16_t>(next) : 0;
}

errors::Error RabbitClient::consume(const Operation& op) {
  // The same parts again: the new subscription replaces the old one.
  if (consumers_.count(op.key) > 0) RETURN_IF_ERROR(endConsumer(op.key));
  const uint16_t channel = freeChannel();
  if (channel == 0) return errors::Errorf("AMQP error: all {} channels in use", conn_->channelMax());
  // A refusal at any step closes the channel (the broker does); any other
  // failure breaks the connection. Either way nothing is left to undo.
  RETURN_IF_ERROR(conn_->OpenChannel(channel));
  RETURN_IF_ERROR(conn_->DeclareQueue(channel, op.queue, /*durable=*/true, /*autoDelete=*/true,
                                      /*exclusive=*/false));
  RETURN_IF_ERROR(conn_->DeclareExchange(channel, op.exchange, "topic", /*durable=*/true, /*autoDelete=*/false,
                                         /*internal=*/false));
  RETURN_IF_ERROR(conn_->BindQueue(channel, op.queue, op.exchange, op.key));
  RETURN_IF_ERROR(conn_->Prefetch(channel, 1));
  RETURN_IF_ERROR(conn_->Consume(channel, op.queue, op.key, /*autoAck=*/true));
  channels_[channel] = op.key;
  consumers_[op.key] = Consumer{channel, op.token};
  return {};
}

errors::Error RabbitClient::cancel(const Operation& op) {
  auto it = consumers_.find(op.key);
  if (it == consumers_.end()) return {};
  RETURN_IF_ERROR(conn_->Cancel(it->second.channel, op.key));
  return endConsumer(op.key);
}

errors::Error RabbitClient::endConsumer(const std::string& tag) {
  auto it = consumers_.find(tag);
  if (it == consumers_.end()) return {};
  const uint16_t channel = it->second.channel;
  consumers_.erase(it);
  errors::Error err = conn_->CloseChannel(channel);
  // Deliveries that arrived before the broker confirmed the close wait in
  // the library; they belong to no consumer now and are dropped here,
  // before the channel number can be given to another subscription.
  do {
    conn_->Pump(*this, std::chrono::milliseconds(0));
  } while (conn_->FramesQueued());
  channels_.erase(channel);
  return err;
}

errors::Result<std::unique_ptr<AmqpConnection>> RabbitClient::connect() {
  ASSIGN_OR_RETURN(std::unique_ptr<AmqpConnection> conn, AmqpConnection::Dial(options_, wake_, [this] {
                     MutexLock l(&mu_);
                     return closed_;
                   }));
  {
    MutexLock l(&mu_);
    if (closed_) return errors::New(std::string(kClosedError));
    sockfd_ = conn->fd();
  }
  errors::Error err = conn->Login();
  if (!err.ok()) {
    MutexLock l(&mu_);
    sockfd_ = -1;
    return err;  // the socket closes after the lock is released
  }
  const std::chrono::nanoseconds silence = std::chrono::seconds(2 * std::max(conn->heartbeatSeconds(), 0));
  stallLimit_ = (silence.count() > 0 ? silence : std::chrono::nanoseconds(internal::kOperationLimit)).count();
  silenceLimit_ = silence.count();
  {
    MutexLock l(&mu_);
    stallCause_.clear();
  }
  return conn;
}

bool RabbitClient::reconnect() {
  internal::Backoff backoff(kMinRetryInterval, kMaxRetryInterval);
  while (true) {
    {
      MutexLock l(&mu_);
      const std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + backoff.Next();
      while (!closed_) {
        if (stateCv_.WaitWithDeadline(&mu_, until)) break;
      }
      if (closed_) return false;
    }
    // A wake-up left over from before the loss is drained by Dial, which
    // then asks whether Close was called.
    auto made = connect();
    if (made.ok()) {
      conn_ = std::move(made).value();
      {
        MutexLock l(&mu_);
        connected_ = true;
      }
      logger::Infof("RabbitMQ 已连接 {}", dns_);
      events_.Connected();
      return true;
    }
    logger::Warnf("RabbitMQ 重连失败 {}: {}", dns_, made.error());
  }
}

void RabbitClient::lost(errors::Error cause) {
  std::deque<std::shared_ptr<Operation>> orphans;
  {
    MutexLock l(&mu_);
    // The watch ended the connection: its reason, not the failed write's.
    if (!stallCause_.empty()) cause = errors::New(stallCause_);
    connected_ = false;
    sockfd_ = -1;
    orphans.swap(queue_);
  }
  conn_.reset();
  for (const std::shared_ptr<Operation>& op : orphans) pending_.Complete(op->ticket, cause);
  // Whatever the broker had not confirmed may be lost with it.
  std::map<uint64_t, PendingOperations::Ticket> unconfirmed;
  unconfirmed.swap(unconfirmed_);
  for (auto& [tag, ticket] : unconfirmed) pending_.Complete(ticket, cause);
  publishTag_ = 0;
  for (const auto& [tag, consumer] : consumers_) subscriptions_->RemoveIf(tag, consumer.token);
  consumers_.clear();
  channels_.clear();
  publishChannelOpen_ = false;
  reopenPublishChannel_ = false;
  knownExchanges_.clear();
  logger::Errorf("RabbitMQ Lost错误: {}", cause);
  events_.Lost();
}

void RabbitClient::Delivery(uint16_t channel, std::string consumerTag, std::string routingKey, std::string body) {
  auto it = consumers_.find(consumerTag);
  if (it == consumers_.end() || it->second.channel != channel) return;  // ended meanwhile
  subscriptions_->DeliverTo(consumerTag, std::move(routingKey), std::move(body));
}

void RabbitClient::ChannelClosed(uint16_t channel, errors::Error why) {
  if (channel == kPublishChannel) {
    // A publication was refused; whatever was sent after it is dropped
    // until the channel is open again. Which exchange it was is not known
    // here: every one is checked again, and the configured one declared.
    publishChannelOpen_ = false;
    reopenPublishChannel_ = true;
    knownExchanges_.clear();
    if (uint64_t held = 0; channelClosedLog_.Allow(&held)) {
      logger::Errorf("RabbitMQ 发布通道被关闭: {}{}", why, internal::HeldBackNote(held));
    }
    // Frames are handled in the order they came: every confirmation the
    // broker sent before the close has been seen, and what is left
    // unconfirmed was dropped.
    std::map<uint64_t, PendingOperations::Ticket> left;
    left.swap(unconfirmed_);
    for (auto& [tag, ticket] : left) pending_.Complete(ticket, why);
    return;
  }
  auto it = channels_.find(channel);
  if (it == channels_.end()) return;
  const std::string tag = it->second;
  channels_.erase(it);
  if (auto c = consumers_.find(tag); c != consumers_.end() && c->second.channel == channel) {
    subscriptions_->RemoveIf(tag, c->second.token);
    consumers_.erase(c);
  }
  logger::Errorf("RabbitMQ 订阅{}的通道被关闭: {}", tag, why);
}

void RabbitClient::Confirmed(uint16_t channel, uint64_t deliveryTag, bool multiple, bool ack) {
  if (channel != kPublishChannel) return;
  confirm(deliveryTag, multiple, ack ? errors::Error() : errors::New(std::string(kNackedError)));
}

}  // namespace

context::Context WithExchange(const context::Context& parent, std::string exchange) {
  return context::WithValue(parent, kExchangeEntry, std::move(exchange));
}

context::Context WithQueue(const context::Context& parent, std::string queue) {
  return context::WithValue(parent, kQueueEntry, std::move(queue));
}

std::string RabbitDNS(const RabbitMQConfig& config) {
  return fmt::format("amqp://{}:{}@{}:{}/{}", config.Username, "******", config.Host, config.Port, config.VHost);
}

errors::Result<std::unique_ptr<MQ>> NewRabbitClient(const RabbitMQConfig& config) {
  auto client = std::make_unique<RabbitClient>(config);
  errors::Error err = client->Open();
  if (!err.ok()) return err;
  return std::unique_ptr<MQ>(std::move(client));
}

}  // namespace mq
