#include "sdk/mq/mqtt/mqtt_client.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <absl/base/thread_annotations.h>
#include <mqtt/async_client.h>

#include "sdk/logger/logger.h"
#include "sdk/mq/mqtt/internal/topic_filter.h"
#include "sdk/mq/topic.h"

namespace mq {
namespace {

using namespace std::chrono_literals;

constexpr int kQoS = 0;
constexpr auto kKeepAlive = 60s;
constexpr auto kConnectTimeout = 20s;
constexpr auto kMinRetryInterval = 1s;
constexpr auto kMaxRetryInterval = 10min;
constexpr auto kDisconnectGrace = 250ms;

// Received messages wait here for a handler thread. When handlers fall this
// far behind, further messages are dropped (QoS 0 gives no redelivery either
// way) rather than blocking the client's network thread.
constexpr size_t kHandlerThreads = 4;
constexpr size_t kMaxPendingDeliveries = 10000;

// Connection events waiting for dispatch. Connect and Lost alternate, so
// trimming adjacent pairs keeps the sequence well formed; only a callback
// that hangs for many reconnect cycles lets this fill.
constexpr size_t kMaxPendingEvents = 16;

// How often a caller blocked on the client re-checks whether the queue was
// closed meanwhile (the client abandons operations on close without
// completing their tokens).
constexpr auto kWaitSlice = 100ms;

// The client reports a lost MQTT 3.1.1 connection without a cause.
constexpr std::string_view kLostWithoutCause = "connection lost";

errors::Error fromException(const mqtt::exception& e) {
  if (e.get_return_code() == MQTTASYNC_MAX_BUFFERED_MESSAGES) {
    return errors::New(std::string(kBufferFullError));
  }
  return errors::New(e.what());
}

errors::Error fromException(const std::exception& e) { return errors::New(e.what()); }

errors::Error disconnectedError() {
  return errors::New(mqtt::exception(MQTTASYNC_DISCONNECTED).what());
}

struct Route {
  int splitN;
  Handler handler;
};

struct Delivery {
  mqtt::const_message_ptr message;
  std::vector<std::shared_ptr<const Route>> routes;
};

enum class Event { kConnected, kLost };

// The MQTT backend. Thread-safe.
class MQTTClient final : public MQ {
 public:
  explicit MQTTClient(uint64_t maxBuffered) : maxBuffered_(maxBuffered) {}
  ~MQTTClient() override;

  // Creates the client and makes the first connection; on failure the
  // client is destroyed so that it never retries.
  errors::Error Open(const MQTTConfig& config);

  // Disconnects; later operations fail with the client's not-connected
  // error. Calling it again does nothing.
  void Close();

  void Callback(std::shared_ptr<mq::Callback> callback) override;
  errors::Error Consume(const context::Context& ctx, const std::vector<std::string>& topicParams,
                        int splitN, Handler handler) override;
  errors::Error Publish(const context::Context& ctx, const std::vector<std::string>& topicParams,
                        std::string_view payload) override;
  errors::Error UnSubscription(const context::Context& ctx,
                               const std::vector<std::string>& topicParams) override;

 private:
  // Client callbacks, run on the client's threads; they only queue work.
  void onConnected();
  void onConnectionLost(const std::string& cause);
  void onMessage(mqtt::const_message_ptr message);

  void queueEvent(Event event);
  void eventLoop();
  void handlerLoop();
  void dispatch(Event event);
  void stopThreads();

  // Waits for `token` unless the queue is closed meanwhile.
  errors::Error waitFor(const mqtt::token_ptr& token);

  const uint64_t maxBuffered_;
  // Set by Open before any other thread can see it; the client itself is
  // thread-safe.
  std::unique_ptr<mqtt::async_client> client_;
  std::atomic<bool> closed_{false};

  // The write lock: registration and each dispatch are exclusive.
  std::mutex lock_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_ ABSL_GUARDED_BY(lock_);

  // Subscriptions by topic filter.
  std::shared_mutex routesMu_;
  std::map<std::string, std::shared_ptr<const Route>, std::less<>> routes_
      ABSL_GUARDED_BY(routesMu_);

  // Standard-library locks throughout: the sanitizer builds see through them
  // (the system abseil is not instrumented).
  std::mutex workMu_;
  std::condition_variable eventsCv_;      // events_, stopping_, connectsDispatched_
  std::condition_variable deliveriesCv_;  // deliveries_, stopping_
  std::deque<Event> events_ ABSL_GUARDED_BY(workMu_);
  std::deque<Delivery> deliveries_ ABSL_GUARDED_BY(workMu_);
  uint64_t connectsDispatched_ ABSL_GUARDED_BY(workMu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(workMu_) = false;

  std::thread eventThread_;
  std::vector<std::thread> handlerThreads_;
};

MQTTClient::~MQTTClient() {
  Close();
  if (client_ != nullptr) {
    try {
      client_->disable_callbacks();
    } catch (const std::exception&) {
      // Already disconnected: nothing left to stop.
    }
  }
  stopThreads();
  client_.reset();
}

errors::Error MQTTClient::Open(const MQTTConfig& config) {
  const std::string address = fmt::format("tcp://{}:{}", config.Host, config.Port);
  try {
    mqtt::create_options createOpts(MQTTVERSION_3_1_1);
    createOpts.set_send_while_disconnected(true, false);
    createOpts.set_max_buffered_messages(
        static_cast<int>(std::min<uint64_t>(maxBuffered_, INT_MAX)));
    createOpts.set_delete_oldest_messages(false);
    // No persistence: the buffer lives in memory only.
    client_ = std::make_unique<mqtt::async_client>(address, "", createOpts, nullptr);

    client_->set_connected_handler([this](const std::string&) { onConnected(); });
    client_->set_connection_lost_handler(
        [this](const std::string& cause) { onConnectionLost(cause); });
    client_->set_message_callback([this](mqtt::const_message_ptr m) { onMessage(std::move(m)); });
  } catch (const mqtt::exception& e) {
    client_.reset();
    return fromException(e);
  } catch (const std::exception& e) {
    client_.reset();
    return fromException(e);
  }

  eventThread_ = std::thread([this] { eventLoop(); });
  for (size_t i = 0; i < kHandlerThreads; ++i) {
    handlerThreads_.emplace_back([this] { handlerLoop(); });
  }

  mqtt::connect_options opts;
  opts.set_mqtt_version(MQTTVERSION_3_1_1);
  opts.set_clean_session(true);
  if (!config.Username.empty()) opts.set_user_name(config.Username);
  if (!config.Password.empty()) opts.set_password(config.Password);
  opts.set_keep_alive_interval(kKeepAlive);
  opts.set_connect_timeout(kConnectTimeout);
  opts.set_automatic_reconnect(kMinRetryInterval, kMaxRetryInterval);

  errors::Error err;
  try {
    client_->connect(opts)->wait();
  } catch (const mqtt::exception& e) {
    err = fromException(e);
  } catch (const std::exception& e) {
    err = fromException(e);
  }
  if (!err.ok()) {
    // Destroying the client is what stops its automatic retries.
    closed_ = true;
    try {
      client_->disable_callbacks();
    } catch (const std::exception&) {
      // Not connected: the callbacks cannot fire any more.
    }
    stopThreads();
    client_.reset();
    return err;
  }

  // The first connection's dispatch runs before the owner can register a
  // callback, so callbacks see exactly the connections made after
  // registration.
  std::unique_lock l(workMu_);
  eventsCv_.wait(l, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(workMu_) {
    return connectsDispatched_ > 0 || stopping_;
  });
  return {};
}

void MQTTClient::Close() {
  if (closed_.exchange(true) || client_ == nullptr) return;
  try {
    client_->disconnect(kDisconnectGrace)->wait();
  } catch (const mqtt::exception& e) {
    if (e.get_return_code() != MQTTASYNC_DISCONNECTED) {
      logger::Errorf("MQTT 断开连接错误: {}", e.what());
    }
  } catch (const std::exception& e) {
    logger::Errorf("MQTT 断开连接错误: {}", e.what());
  }
}

void MQTTClient::stopThreads() {
  {
    std::lock_guard l(workMu_);
    stopping_ = true;
  }
  eventsCv_.notify_all();
  deliveriesCv_.notify_all();
  if (eventThread_.joinable()) eventThread_.join();
  for (std::thread& t : handlerThreads_) t.join();
  handlerThreads_.clear();
}

void MQTTClient::onConnected() {
  logger::Infof("MQTT 已连接");
  queueEvent(Event::kConnected);
}

void MQTTClient::onConnectionLost(const std::string& cause) {
  logger::Errorf("MQTT Lost错误: {}", cause.empty() ? kLostWithoutCause : std::string_view(cause));
  queueEvent(Event::kLost);
}

void MQTTClient::queueEvent(Event event) {
  {
    std::lock_guard l(workMu_);
    events_.push_back(event);
    while (events_.size() > kMaxPendingEvents) {
      events_.erase(events_.begin() + 1, events_.begin() + 3);
    }
  }
  eventsCv_.notify_all();
}

void MQTTClient::onMessage(mqtt::const_message_ptr message) {
  if (message == nullptr) return;
  Delivery delivery;
  {
    std::shared_lock l(routesMu_);
    for (const auto& [filter, route] : routes_) {
      if (internal::TopicMatchesFilter(filter, message->get_topic())) {
        delivery.routes.push_back(route);
      }
    }
  }
  if (delivery.routes.empty()) return;
  const std::string topic = message->get_topic();
  delivery.message = std::move(message);
  {
    std::unique_lock l(workMu_);
    if (deliveries_.size() < kMaxPendingDeliveries) {
      deliveries_.push_back(std::move(delivery));
      l.unlock();
      deliveriesCv_.notify_one();
      return;
    }
  }
  logger::Errorf("MQTT 消息处理队列已满,丢弃消息,topic:{}", topic);
}

void MQTTClient::eventLoop() {
  while (true) {
    Event event;
    {
      std::unique_lock l(workMu_);
      eventsCv_.wait(l, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(workMu_) {
        return stopping_ || !events_.empty();
      });
      if (stopping_) return;
      event = events_.front();
      events_.pop_front();
    }
    dispatch(event);
    if (event == Event::kConnected) {
      {
        std::lock_guard l(workMu_);
        ++connectsDispatched_;
      }
      eventsCv_.notify_all();
    }
  }
}

void MQTTClient::dispatch(Event event) {
  std::lock_guard l(lock_);
  for (const std::shared_ptr<mq::Callback>& callback : callbacks_) {
    if (event == Event::kConnected) {
      errors::Error err = callback->Connect(*this);
      if (!err.ok()) logger::Fatalf("connect callback err, {}", err);
    } else {
      errors::Error err = callback->Lost(*this);
      if (!err.ok()) logger::Fatalf("lost callback err, {}", err);
    }
  }
}

void MQTTClient::handlerLoop() {
  while (true) {
    Delivery delivery;
    {
      std::unique_lock l(workMu_);
      deliveriesCv_.wait(l, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(workMu_) {
        return stopping_ || !deliveries_.empty();
      });
      if (stopping_) return;  // messages still queued are abandoned
      delivery = std::move(deliveries_.front());
      deliveries_.pop_front();
    }
    const std::string& topic = delivery.message->get_topic();
    const std::string& payload = delivery.message->get_payload_str();
    for (const std::shared_ptr<const Route>& route : delivery.routes) {
      try {
        route->handler(topic, SplitTopic(topic, kMQTTSeparator, route->splitN), payload);
      } catch (const std::exception& e) {
        logger::Errorf("MQTT 消息处理错误,topic:{},错误:{}", topic, e.what());
      } catch (...) {
        logger::Errorf("MQTT 消息处理错误,topic:{}", topic);
      }
    }
  }
}

errors::Error MQTTClient::waitFor(const mqtt::token_ptr& token) {
  try {
    while (!token->wait_for(kWaitSlice)) {
      if (closed_) return disconnectedError();
    }
  } catch (const mqtt::exception& e) {
    return fromException(e);
  } catch (const std::exception& e) {
    return fromException(e);
  }
  return {};
}

void MQTTClient::Callback(std::shared_ptr<mq::Callback> callback) {
  std::lock_guard l(lock_);
  callbacks_.push_back(std::move(callback));
}

errors::Error MQTTClient::Consume(const context::Context&, const std::vector<std::string>& topicParams,
                                  int splitN, Handler handler) {
  if (closed_) return disconnectedError();
  const std::string filter = JoinTopic(topicParams, kMQTTSeparator);
  auto route = std::make_shared<const Route>(Route{splitN, std::move(handler)});
  // The route goes in first so that no message arriving right after the
  // broker's acknowledgement is missed.
  {
    std::lock_guard l(routesMu_);
    routes_[filter] = route;
  }
  errors::Error err;
  try {
    err = waitFor(client_->subscribe(filter, kQoS));
  } catch (const mqtt::exception& e) {
    err = fromException(e);
  } catch (const std::exception& e) {
    err = fromException(e);
  }
  if (!err.ok()) {
    std::lock_guard l(routesMu_);
    auto it = routes_.find(filter);
    if (it != routes_.end() && it->second == route) routes_.erase(it);
  }
  return err;
}

errors::Error MQTTClient::Publish(const context::Context&, const std::vector<std::string>& topicParams,
                                  std::string_view payload) {
  if (closed_) return disconnectedError();
  const std::string topic = JoinTopic(topicParams, kMQTTSeparator);
  mqtt::delivery_token_ptr token;
  bool buffered = false;
  try {
    auto message = mqtt::make_message(topic, payload.data(), payload.size(), kQoS, false);
    // Sampled before handing over: a message given to a disconnected client
    // goes to the reconnect buffer and completes only after the next
    // connection, which may be minutes away.
    buffered = !client_->is_connected();
    token = client_->publish(std::move(message));
  } catch (const mqtt::exception& e) {
    return fromException(e);
  } catch (const std::exception& e) {
    return fromException(e);
  }
  if (buffered) return {};
  return waitFor(token);
}

errors::Error MQTTClient::UnSubscription(const context::Context&,
                                         const std::vector<std::string>& topicParams) {
  if (closed_) return disconnectedError();
  const std::string filter = JoinTopic(topicParams, kMQTTSeparator);
  {
    std::lock_guard l(routesMu_);
    routes_.erase(filter);
  }
  mqtt::token_ptr token;
  try {
    token = client_->unsubscribe(filter);
  } catch (const mqtt::exception& e) {
    return fromException(e);
  } catch (const std::exception& e) {
    return fromException(e);
  }
  return waitFor(token);
}

}  // namespace

errors::Result<Queue> NewMQTTClient(const MQTTConfig& config) {
  const uint64_t maxBuffered =
      config.MaxBufferedMessages == 0 ? kDefaultMaxBufferedMessages : config.MaxBufferedMessages;
  auto client = std::make_unique<MQTTClient>(maxBuffered);
  errors::Error err = client->Open(config);
  if (!err.ok()) return err;
  MQTTClient* raw = client.get();
  return Queue{std::move(client), [raw] { raw->Close(); }};
}

}  // namespace mq
