/*
 * Wraps a libmosquitto client so that tests can subscribe and wait for messages with time limits.
 * Connect hands the socket to the library's network thread, whose callbacks record results under
 * mu_ and signal cv_. The calling thread sleeps on that same condition variable and rechecks its
 * own condition after each wake-up, since one signal serves connects, acknowledgements and
 * messages alike.
 */
#include "sdk/mq/mqtt/tests/test_client.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

namespace mq::testing {
namespace {

constexpr std::chrono::nanoseconds kAnswerBound = std::chrono::seconds(20);

errors::Error clientError(int rc) {
  return errors::New(fmt::format("test client: {}", mosquitto_strerror(rc)));
}

}  // namespace

errors::Result<std::unique_ptr<TestClient>> TestClient::Connect(const MQTTConfig& config,
                                                                const Options& options) {
  // Library initialisation is global to the process, so it runs once however many clients are
  // created.
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
  std::unique_ptr<TestClient> c(new TestClient(options.keepMessages));
  // The raw pointer comes back as self in each callback; it stays valid when the unique_ptr is
  // moved, because the object itself does not move. A null id makes libmosquitto generate one,
  // which it accepts only with a clean session.
  c->mosq_ = mosquitto_new(options.clientId.empty() ? nullptr : options.clientId.c_str(),
                           options.cleanSession, c.get());
  if (c->mosq_ == nullptr) return errors::New("test client: mosquitto_new failed");
  mosquitto_int_option(c->mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(c->mosq_, MOSQ_OPT_RECEIVE_MAXIMUM, 1000);
  mosquitto_reconnect_delay_set(c->mosq_, 1, 1, false);
  mosquitto_username_pw_set(c->mosq_, config.Username.c_str(), config.Password.c_str());
  mosquitto_connect_callback_set(c->mosq_, &TestClient::onConnect);
  mosquitto_subscribe_callback_set(c->mosq_, &TestClient::onSubscribe);
  mosquitto_unsubscribe_callback_set(c->mosq_, &TestClient::onUnsubscribe);
  mosquitto_message_callback_set(c->mosq_, &TestClient::onMessage);
  // Success here does not mean the broker accepted the login. That answer reaches onConnect
  // through the network thread, hence the wait below.
  int rc = mosquitto_connect(c->mosq_, config.Host.c_str(), static_cast<int>(config.Port), 60);
  if (rc != MOSQ_ERR_SUCCESS) return clientError(rc);
  rc = mosquitto_loop_start(c->mosq_);
  if (rc != MOSQ_ERR_SUCCESS) return clientError(rc);
  concurrent::MutexLock l(&c->mu_);
  const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kAnswerBound;
  while (c->connectResult_ < 0) {
    // A timeout only leaves the loop; the check below then decides, with a negative value meaning
    // that no answer came.
    if (c->cv_.WaitWithDeadline(&c->mu_, deadline)) break;
  }
  if (c->connectResult_ != 0) {
    return errors::New(fmt::format("test client: not connected ({})", c->connectResult_));
  }
  return c;
}

TestClient::~TestClient() {
  if (mosq_ == nullptr) return;
  mosquitto_disconnect(mosq_);
  // Without force, this joins the network thread, which ends because of the disconnect above.
  // Destroying the handle must come last, as the thread uses it.
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

void TestClient::onConnect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<TestClient*>(self);
  concurrent::MutexLock l(&c->mu_);
  c->connectResult_ = rc;
  c->cv_.SignalAll();
}

void TestClient::onSubscribe(mosquitto*, void* self, int mid, int, const int*) {
  auto* c = static_cast<TestClient*>(self);
  concurrent::MutexLock l(&c->mu_);
  c->acked_.push_back(mid);
  c->cv_.SignalAll();
}

void TestClient::onUnsubscribe(mosquitto*, void* self, int mid) { onSubscribe(nullptr, self, mid, 0, nullptr); }

void TestClient::onMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* c = static_cast<TestClient*>(self);
  Message message;
  // The copy is built before locking, so large payloads don't hold up waiting threads. The library
  // frees m after the callback returns.
  if (c->keepMessages_) {
    message.topic = m->topic != nullptr ? m->topic : "";
    if (m->payload != nullptr) {
      message.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
    }
    message.qos = m->qos;
    message.retain = m->retain;
  }
  concurrent::MutexLock l(&c->mu_);
  ++c->count_;
  c->lastMessage_ = std::chrono::steady_clock::now();
  if (c->keepMessages_) c->messages_.push_back(std::move(message));
  c->cv_.SignalAll();
}

errors::Error TestClient::awaitAck(int mid) {
  concurrent::MutexLock l(&mu_);
  const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kAnswerBound;
  // An acknowledgement may arrive before this thread takes the lock; finding its id in the list
  // means it isn't missed.
  while (std::find(acked_.begin(), acked_.end(), mid) == acked_.end()) {
    if (cv_.WaitWithDeadline(&mu_, deadline)) return errors::New("test client: no answer");
  }
  return {};
}

errors::Error TestClient::Subscribe(const std::string& filter, int qos) {
  int mid = 0;
  const int rc = mosquitto_subscribe(mosq_, &mid, filter.c_str(), qos);
  if (rc != MOSQ_ERR_SUCCESS) return clientError(rc);
  return awaitAck(mid);
}

errors::Error TestClient::Unsubscribe(const std::string& filter) {
  int mid = 0;
  const int rc = mosquitto_unsubscribe(mosq_, &mid, filter.c_str());
  if (rc != MOSQ_ERR_SUCCESS) return clientError(rc);
  return awaitAck(mid);
}

bool TestClient::WaitFor(size_t n, std::chrono::nanoseconds bound) {
  concurrent::MutexLock l(&mu_);
  const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + bound;
  // Counts messages since the last Clear, not since this call, so n may already be reached.
  while (count_ < n) {
    if (cv_.WaitWithDeadline(&mu_, deadline) && count_ < n) return false;
  }
  return true;
}

size_t TestClient::WaitForQuiet(std::chrono::nanoseconds quiet, std::chrono::nanoseconds bound) {
  concurrent::MutexLock l(&mu_);
  const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + bound;
  // Silence is measured from this call at the earliest. With quiet 2 s and bound 10 s, a message
  // at 1.5 s moves the end to 3.5 s.
  lastMessage_ = std::max(lastMessage_, std::chrono::steady_clock::now());
  while (std::chrono::steady_clock::now() < deadline && std::chrono::steady_clock::now() - lastMessage_ < quiet) {
    cv_.WaitWithDeadline(&mu_, std::min(deadline, lastMessage_ + quiet));
  }
  return count_;
}

std::vector<Message> TestClient::Messages() {
  concurrent::MutexLock l(&mu_);
  // Returns a copy, which stays empty without keepMessages even while Count grows.
  return messages_;
}

size_t TestClient::Count() {
  concurrent::MutexLock l(&mu_);
  return count_;
}

void TestClient::Clear() {
  concurrent::MutexLock l(&mu_);
  messages_.clear();
  count_ = 0;
}

}  // namespace mq::testing
