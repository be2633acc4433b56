#include "sdk/mq/kafka/kafka_client.h"

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <librdkafka/rdkafkacpp.h>

#include "sdk/logger/logger.h"
#include "sdk/mq/internal/completion.h"
#include "sdk/mq/internal/connection_events.h"
#include "sdk/mq/internal/operation_limit.h"
#include "sdk/mq/internal/pending_operations.h"
#include "sdk/mq/kafka/internal/partitioner.h"
#include "sdk/mq/kafka/internal/subscription.h"
#include "sdk/mq/kafka/internal/version.h"
#include "sdk/mq/topic.h"
#include "sdk/sync/mutex.h"
#include "sdk/sync/thread.h"
#include "sdk/text/unicode.h"

#if defined(__SANITIZE_THREAD__)
// internal/tsan_threads.cc: librdkafka's threads made visible to the
// sanitizer. Referenced here so that every program with the backend has it.
extern "C" const int driverKafkaTsanThreads;
[[maybe_unused]] static const int* const kTsanThreads = &driverKafkaTsanThreads;
#endif

namespace mq {
namespace {

using concurrent::Mutex;
using concurrent::MutexLock;
using internal::PendingOperations;
using Clock = std::chrono::steady_clock;

// The client's wait for the cluster's metadata at start, asked for in
// slices so that a cluster whose every broker refuses fails at once.
constexpr std::chrono::milliseconds kMetadataTimeout = std::chrono::seconds(20);
constexpr std::chrono::milliseconds kMetadataSlice(500);
// What Close gives messages still queued before it drops them.
constexpr std::chrono::milliseconds kCloseGrace = std::chrono::seconds(5);
// How long one poll call blocks (the poll thread looks at its stop request,
// and at the publications' deadlines, this often).
constexpr std::chrono::milliseconds kSlice(100);
constexpr int kDefaultMaxOpenRequests = 5;

using Properties = std::vector<std::pair<std::string, std::string>>;

errors::Error SetProperties(RdKafka::Conf& conf, const Properties& properties) {
  std::string errstr;
  for (const auto& [name, value] : properties) {
    if (conf.set(name, value, errstr) != RdKafka::Conf::CONF_OK) return errors::New(errstr);
  }
  return {};
}

// Routes librdkafka's records into the process log (instead of its own
// lines on standard error) and remembers whether every broker was down.
// librdkafka calls it from its threads and from poll. Thread-safe.
class ClientEvents final : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event& event) override {
    switch (event.type()) {
      case RdKafka::Event::EVENT_ERROR:
        if (event.err() == RdKafka::ERR__ALL_BROKERS_DOWN) {
          MutexLock l(&mu_);
          allBrokersDown_ = event.str();
        }
        logger::Errorf("kafka: {}: {}", RdKafka::err2str(event.err()), event.str());
        break;
      case RdKafka::Event::EVENT_LOG:
        if (event.severity() <= RdKafka::Event::EVENT_SEVERITY_WARNING) {
          logger::Warnf("kafka: {}: {}", event.fac(), event.str());
        }
        break;
      default:
        break;
    }
  }

  // The text of the last "all brokers are down" report, if any.
  std::optional<std::string> AllBrokersDown() {
    MutexLock l(&mu_);
    return allBrokersDown_;
  }

 private:
  Mutex mu_;
  std::optional<std::string> allBrokersDown_ ABSL_GUARDED_BY(mu_);
};

// What a delivery report, or the time-out, tells a publisher.
errors::Error deliveryError(RdKafka::ErrorCode code) { return errors::Errorf("发送消息错误:{}", RdKafka::err2str(code)); }

// Delivery reports come from poll, on the producer's poll thread (or on
// Close's thread while it drains). Each produced message carries its
// ticket of the backend's pending publishes as its opaque, handed over
// with the message and taken back here. Thread-safe.
class DeliveryReports final : public RdKafka::DeliveryReportCb {
 public:
  explicit DeliveryReports(PendingOperations& pending) : pending_(pending) {}

  void dr_cb(RdKafka::Message& message) override {
    std::unique_ptr<PendingOperations::Ticket> ticket(static_cast<PendingOperations::Ticket*>(message.msg_opaque()));
    if (ticket == nullptr) return;
    pending_.Complete(*ticket, message.err() == RdKafka::ERR_NO_ERROR ? errors::Error()
                                                                      : errors::Errorf("发送消息错误:{}", message.errstr()));
  }

 private:
  PendingOperations& pending_;
};

// Registered before every owner's callback, so the log shows each round of
// Lost and Connect before the owners see it.
class Announcer final : public Callback {
 public:
  errors::Error Connect(MQ&) override {
    logger::Infof("connect callback");
    return {};
  }
  errors::Error Lost(MQ&) override {
    logger::Infof("lost callback");
    return {};
  }
};

// The Kafka backend. Thread-safe.
class KafkaClient final : public MQ {
 public:
  KafkaClient(KafkaConfig config, std::string version)
      : config_(std::move(config)),
        version_(std::move(version)),
        balancer_(internal::ParseBalancer(config_.Balancer)),
        reports_(pending_),
        events_(*this) {}
  ~KafkaClient() override;

  // Makes the client handle and fetches the cluster's metadata with it.
  errors::Error Open();
  void Close() override;

  void Callback(std::shared_ptr<mq::Callback> callback) override { events_.Register(std::move(callback)); }
  errors::Error Consume(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                        Handler handler) override;
  errors::Error Publish(const context::Context& ctx, const std::vector<std::string>& topicParams,
                        std::string_view payload) override;
  void PublishAsync(const context::Context& ctx, const std::vector<std::string>& topicParams, std::string payload,
                    PublishDone done) override;
  errors::Error UnSubscription(const context::Context& ctx, const std::vector<std::string>& topicParams) override;

  // For subscriptions: Lost, then Connect, on every callback; nothing once
  // the backend is closing.
  void Resubscribe();

 private:
  struct ProducedTopic {
    std::unique_ptr<internal::Partitioner> partitioner;  // outlives the handle
    std::unique_ptr<RdKafka::Topic> handle;
  };

  Properties commonProperties() const;
  errors::Result<std::unique_ptr<RdKafka::KafkaConsumer>> newConsumer(internal::Subscription& subscription);
  // Starts the producer: the thread that serves delivery reports for the
  // client handle and fails the publishes whose deadline has passed.
  errors::Error startProducer() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  errors::Result<RdKafka::Topic*> producedTopic(const std::string& name) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void pollLoop(RdKafka::Producer* client);

  const KafkaConfig config_;
  const std::string version_;
  const internal::Balancer balancer_;
  // Every publish handed to librdkafka and not reported yet, with its
  // deadline; thread-safe itself.
  PendingOperations pending_;
  // Handed to librdkafka by pointer; they outlive every handle.
  ClientEvents clientEvents_;
  ClientEvents consumerEvents_;
  DeliveryReports reports_;
  // Connection events for the callbacks; thread-safe itself.
  internal::ConnectionEvents events_;
  std::atomic<bool> stopPolling_{false};

  // The backend's lock: the client handle's lifetime, the producer's
  // creation, the topics produced to and the subscriptions.
  Mutex mu_;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  // The client handle: made by Open, released by Close once no publisher
  // uses it. Publishers use it outside the lock while they count in
  // publishing_ (only while they hand their message over: the outcome
  // comes later, from the delivery report).
  std::unique_ptr<RdKafka::Producer> client_ ABSL_GUARDED_BY(mu_);
  std::thread pollThread_ ABSL_GUARDED_BY(mu_);  // the producer's; joined by Close
  bool producerStarted_ ABSL_GUARDED_BY(mu_) = false;
  std::map<std::string, ProducedTopic, std::less<>> topics_ ABSL_GUARDED_BY(mu_);
  size_t publishing_ ABSL_GUARDED_BY(mu_) = 0;
  std::list<std::unique_ptr<internal::Subscription>> subscriptions_ ABSL_GUARDED_BY(mu_);
};

// --- KafkaClient ---

KafkaClient::~KafkaClient() { Close(); }

Properties KafkaClient::commonProperties() const {
  std::string brokers;
  for (const std::string& b : config_.Brokers) {
    if (!brokers.empty()) brokers += ',';
    brokers += b;
  }
  Properties p = {{"bootstrap.servers", brokers}, {"broker.version.fallback", version_}};
  if (!config_.ClientID.empty()) p.emplace_back("client.id", config_.ClientID);
  return p;
}

errors::Error KafkaClient::Open() {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  Properties properties = commonProperties();
  const int64_t maxOpen = config_.MaxOpenRequests > 0 ? config_.MaxOpenRequests : kDefaultMaxOpenRequests;
  properties.emplace_back("max.in.flight.requests.per.connection", std::to_string(maxOpen));
  properties.emplace_back("acks", "1");
  // Holding a message back for others to join its batch (librdkafka waits
  // 5 ms by default) would add that wait to every publish's outcome.
  // Messages of concurrent publishers still share requests, gathered while
  // earlier requests are in flight.
  properties.emplace_back("linger.ms", "0");
  errors::Error err = SetProperties(*conf, properties);
  std::string errstr;
  if (err.ok() && (conf->set("dr_cb", &reports_, errstr) != RdKafka::Conf::CONF_OK ||
                   conf->set("event_cb", &clientEvents_, errstr) != RdKafka::Conf::CONF_OK)) {
    err = errors::New(errstr);
  }
  if (!err.ok()) return errors::Wrapf(err, "创建kafka客户端错误:{}", err);
  std::unique_ptr<RdKafka::Producer> client(RdKafka::Producer::create(conf.get(), errstr));
  if (client == nullptr) return errors::Errorf("创建kafka客户端错误:{}", errstr);

  // The cluster must answer before the backend counts as made.
  const Clock::time_point deadline = Clock::now() + kMetadataTimeout;
  while (true) {
    RdKafka::Metadata* metadata = nullptr;
    const RdKafka::ErrorCode rc =
        client->metadata(false, nullptr, &metadata, static_cast<int>(kMetadataSlice.count()));
    delete metadata;
    if (rc == RdKafka::ERR_NO_ERROR) break;
    client->poll(0);  // serves the error reports
    if (std::optional<std::string> down = clientEvents_.AllBrokersDown()) {
      return errors::Errorf("创建kafka客户端错误:{}", *down);
    }
    if (Clock::now() >= deadline) return errors::Errorf("创建kafka客户端错误:{}", RdKafka::err2str(rc));
  }

  if (errors::Error started = events_.Start(); !started.ok()) {
    return errors::Wrapf(started, "创建kafka客户端错误:{}", started);
  }
  events_.Register(std::make_shared<Announcer>());
  MutexLock l(&mu_);
  client_ = std::move(client);
  return {};
}

void KafkaClient::Close() {
  std::list<std::unique_ptr<internal::Subscription>> subscriptions;
  {
    MutexLock l(&mu_);
    if (closed_) return;
    closed_ = true;
    subscriptions.swap(subscriptions_);
  }
  logger::Infof("关闭kafka客户端");
  // New work is refused from here on. Subscriptions end without Lost and
  // Connect; a handler that is running finishes.
  for (auto& s : subscriptions) s->Stop();
  for (auto& s : subscriptions) s->Join();
  subscriptions.clear();
  events_.Stop();

  RdKafka::Producer* client = nullptr;
  {
    MutexLock l(&mu_);
    client = client_.get();
  }
  if (client == nullptr) return;
  const RdKafka::ErrorCode flushed = client->flush(static_cast<int>(kCloseGrace.count()));
  if (flushed != RdKafka::ERR_NO_ERROR) {
    logger::Errorf("关闭kafka客户端错误:{}", errors::New(RdKafka::err2str(flushed)));
  }
  // Messages still without a report come back as purged; a publisher that
  // has not handed its message over yet is purged on a later round. Every
  // report is served before the handle goes, since each one frees its
  // message's ticket.
  while (true) {
    client->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
    client->poll(static_cast<int>(kSlice.count()));
    MutexLock l(&mu_);
    if (publishing_ == 0 && client->outq_len() == 0) break;
  }
  stopPolling_.store(true);
  std::thread pollThread;
  std::map<std::string, ProducedTopic, std::less<>> topics;
  std::unique_ptr<RdKafka::Producer> handle;
  {
    MutexLock l(&mu_);
    pollThread.swap(pollThread_);
    topics.swap(topics_);
    handle = std::move(client_);
  }
  if (pollThread.joinable()) pollThread.join();
  // Topic handles go before the client handle, partitioners with them.
  topics.clear();
  handle.reset();
  // Nothing is left to report; this is only in case.
  pending_.FailAll(errors::New(std::string(kKafkaNoClientError)));
}

void KafkaClient::Resubscribe() {
  // Both under the lock, so that rounds of two subscriptions that end
  // together do not interleave.
  MutexLock l(&mu_);
  if (closed_) return;
  events_.Lost();
  events_.Connected();
}

errors::Error KafkaClient::startProducer() {
  errors::Result<std::thread> poll =
      concurrent::StartThread("kafka-poll", [this, client = client_.get()] { pollLoop(client); });
  if (!poll.ok()) return errors::Errorf("no thread for delivery reports: {}", poll.error());
  pollThread_ = std::move(poll).value();
  producerStarted_ = true;
  return {};
}

void KafkaClient::pollLoop(RdKafka::Producer* client) {
  // librdkafka fails a message once its message.timeout.ms passed; a
  // context's deadline that comes before that is watched here.
  while (!stopPolling_.load()) {
    client->poll(static_cast<int>(kSlice.count()));
    pending_.Expire(Clock::now());
  }
}

errors::Result<RdKafka::Topic*> KafkaClient::producedTopic(const std::string& name) {
  if (auto it = topics_.find(name); it != topics_.end()) return it->second.handle.get();
  if (topics_.size() >= kMaxTopics) {
    return errors::Errorf("发送消息错误:too many topics (at most {})", kMaxTopics);
  }
  // The partitioner takes effect only through a topic handle made with a
  // configuration that carries it. That configuration replaces the default
  // topic configuration, so it repeats the acknowledgement setting and
  // carries the publish time limit.
  ProducedTopic topic;
  topic.partitioner = std::make_unique<internal::Partitioner>(balancer_);
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_TOPIC));
  std::string errstr;
  if (conf->set("partitioner_cb", topic.partitioner.get(), errstr) != RdKafka::Conf::CONF_OK ||
      conf->set("acks", "1", errstr) != RdKafka::Conf::CONF_OK ||
      conf->set("message.timeout.ms",
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(internal::OperationLimit()).count()),
                errstr) != RdKafka::Conf::CONF_OK) {
    return errors::Errorf("发送消息错误:{}", errstr);
  }
  topic.handle.reset(RdKafka::Topic::create(client_.get(), name, conf.get(), errstr));
  if (topic.handle == nullptr) return errors::Errorf("发送消息错误:{}", errstr);
  RdKafka::Topic* handle = topic.handle.get();
  topics_.emplace(name, std::move(topic));
  return handle;
}

errors::Error KafkaClient::Publish(const context::Context& ctx, const std::vector<std::string>& topicParams,
                                   std::string_view payload) {
  return internal::AwaitDone([&](PublishDone done) {
    PublishAsync(ctx, topicParams, std::string(payload), std::move(done));
  });
}

void KafkaClient::PublishAsync(const context::Context& ctx, const std::vector<std::string>& topicParams,
                               std::string payload, PublishDone done) {
  if (topicParams.empty()) return done(errors::New(std::string(kKafkaEmptyTopicError)));
  const std::string& topicName = topicParams.front();
  const std::string key = topicParams.size() == 1
                              ? topicParams.front()
                              : JoinTopic(std::vector<std::string>(topicParams.begin() + 1, topicParams.end()),
                                          kKafkaSeparator);
  RdKafka::Producer* client = nullptr;
  RdKafka::Topic* topic = nullptr;
  errors::Error refused;
  {
    MutexLock l(&mu_);
    if (closed_ || client_ == nullptr) {
      refused = errors::New(std::string(kKafkaNoClientError));
    } else if (!producerStarted_) {
      if (errors::Error err = startProducer(); !err.ok()) refused = errors::Wrapf(err, "创建生产者错误:{}", err);
    }
    if (refused.ok()) {
      errors::Result<RdKafka::Topic*> made = producedTopic(topicName);
      if (made.ok()) {
        topic = *made;
        client = client_.get();
        ++publishing_;
      } else {
        refused = made.error();
      }
    }
  }
  if (!refused.ok()) return done(std::move(refused));

  // The ticket travels with the message and comes back with its report.
  auto* ticket = new PendingOperations::Ticket(
      pending_.Add(std::move(done), internal::OperationDeadline(ctx), deliveryError(RdKafka::ERR__MSG_TIMED_OUT)));
  // PARTITION_UA: the topic's partitioner picks the partition. The payload
  // is copied, so the caller's buffer may go at once.
  const RdKafka::ErrorCode rc = client->produce(topic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                                                payload.data(), payload.size(), key.data(), key.size(), ticket);
  std::optional<PendingOperations::Ticket> notSent;
  if (rc != RdKafka::ERR_NO_ERROR) {
    // No report will come for it.
    notSent = std::move(*ticket);
    delete ticket;
  }
  {
    MutexLock l(&mu_);
    --publishing_;
  }
  if (notSent.has_value()) pending_.Complete(*notSent, deliveryError(rc));
}

errors::Result<std::unique_ptr<RdKafka::KafkaConsumer>> KafkaClient::newConsumer(internal::Subscription& subscription) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  Properties properties = commonProperties();
  const bool autoCommit = config_.AutoCommit.value_or(true);
  properties.insert(properties.end(), {
                                          {"group.id", config_.GroupID},
                                          {"partition.assignment.strategy", "range"},
                                          {"auto.offset.reset", "latest"},
                                          {"enable.auto.commit", autoCommit ? "true" : "false"},
                                          {"auto.commit.interval.ms", "1000"},
                                          // Offsets are stored as messages are marked.
                                          {"enable.auto.offset.store", "false"},
                                          {"allow.auto.create.topics", "true"},
                                      });
  errors::Error err = SetProperties(*conf, properties);
  std::string errstr;
  if (err.ok() && (conf->set("rebalance_cb", &subscription, errstr) != RdKafka::Conf::CONF_OK ||
                   conf->set("event_cb", &consumerEvents_, errstr) != RdKafka::Conf::CONF_OK)) {
    err = errors::New(errstr);
  }
  if (!err.ok()) return errors::Wrapf(err, "创建消费者错误:{}", err);
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(RdKafka::KafkaConsumer::create(conf.get(), errstr));
  if (consumer == nullptr) return errors::Errorf("创建消费者错误:{}", errstr);
  return consumer;
}

errors::Error KafkaClient::Consume(const context::Context& ctx, const std::vector<std::string>& topicParams,
                                   int splitN, Handler handler) {
  if (topicParams.empty()) return errors::New(std::string(kKafkaEmptyTopicError));
  std::list<std::unique_ptr<internal::Subscription>> over;
  {
    MutexLock l(&mu_);
    if (closed_) return errors::Errorf("创建消费者错误:{}", kKafkaNoClientError);
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
      if ((*it)->Finished()) {
        over.splice(over.end(), subscriptions_, it++);
      } else {
        ++it;
      }
    }
    if (subscriptions_.size() >= kMaxSubscriptions) {
      return errors::Errorf("创建消费者错误:too many subscriptions (at most {})", kMaxSubscriptions);
    }
  }
  over.clear();  // joins their watchers, which have finished

  // The consumer is made before any task starts: a subscription whose
  // consumer cannot be made fails here and leaves nothing behind that
  // would later report its end.
  auto subscription = std::make_unique<internal::Subscription>(ctx, topicParams, splitN, std::move(handler),
                                                               config_.GroupID, [this] { Resubscribe(); });
  ASSIGN_OR_RETURN(std::unique_ptr<RdKafka::KafkaConsumer> consumer, newConsumer(*subscription));
  MutexLock l(&mu_);
  if (closed_) {
    consumer->close();
    return errors::Errorf("创建消费者错误:{}", kKafkaNoClientError);
  }
  if (errors::Error err = subscription->Start(std::move(consumer)); !err.ok()) {
    return errors::Wrapf(err, "创建消费者错误:{}", err);
  }
  subscriptions_.push_back(std::move(subscription));
  return {};
}

errors::Error KafkaClient::UnSubscription(const context::Context&, const std::vector<std::string>& topicParams) {
  // Subscriptions end with their context; this only checks the parts.
  if (topicParams.empty()) return errors::New(std::string(kKafkaEmptyTopicError));
  return {};
}

}  // namespace

errors::Result<std::unique_ptr<MQ>> NewKafkaClient(const KafkaConfig& config) {
  // Empty or blank entries (",," in the environment, a trailing comma) name
  // no broker; without any other the client would only time out.
  KafkaConfig named = config;
  named.Brokers.clear();
  for (const std::string& broker : config.Brokers) {
    if (!text::IsBlank(broker)) named.Brokers.push_back(broker);
  }
  if (named.Brokers.empty()) return errors::New(std::string(kKafkaNoBrokersError));
  errors::Result<std::string> version = internal::ParseKafkaVersion(config.Version);
  if (!version.ok()) return errors::Wrapf(version.error(), "解析kafka的version错误:{}", version.error());
  auto client = std::make_unique<KafkaClient>(std::move(named), std::move(version).value());
  RETURN_IF_ERROR(client->Open());
  return std::unique_ptr<MQ>(std::move(client));
}

}  // namespace mq
