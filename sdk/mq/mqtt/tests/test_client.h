#ifndef SDK_MQ_MQTT_TESTS_TEST_CLIENT_H_
#define SDK_MQ_MQTT_TESTS_TEST_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "sdk/config/mq_config.h"
#include "sdk/errors/result.h"
#include "sdk/sync/mutex.h"

struct mosquitto;
struct mosquitto_message;

namespace mq::testing {

// One message as a TestClient received it.
struct Message {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
};

// A plain MQTT client for tests and benchmarks that watches the broker from
// outside the backend under test: its own libmosquitto connection and
// network thread, reconnecting every second after a loss. With a client id
// and cleanSession false the broker keeps its subscriptions and queues its
// QoS 1 messages while it is away (and, with persistence, across a broker
// restart), so it misses nothing published at QoS 1. Thread-safe.
class TestClient {
 public:
  struct Options {
    std::string clientId;  // empty: the library makes one up
    bool cleanSession = true;
    bool keepMessages = true;  // false: only count them
  };

  // Connects and waits (at most 20 s) for the broker to accept.
  static errors::Result<std::unique_ptr<TestClient>> Connect(const MQTTConfig& config,
                                                             const Options& options);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Subscribe and Unsubscribe wait (at most 20 s) for the broker's answer.
  errors::Error Subscribe(const std::string& filter, int qos);
  errors::Error Unsubscribe(const std::string& filter);

  // Waits until at least `n` messages arrived; false when `bound` passes.
  bool WaitFor(size_t n, std::chrono::nanoseconds bound);
  // Waits until no message arrived for `quiet` or `bound` passes; returns
  // the count.
  size_t WaitForQuiet(std::chrono::nanoseconds quiet, std::chrono::nanoseconds bound);
  std::vector<Message> Messages();
  size_t Count();
  // Forgets the messages received so far.
  void Clear();

 private:
  explicit TestClient(bool keepMessages) : keepMessages_(keepMessages) {}
  static void onConnect(mosquitto*, void* self, int rc);
  static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void onUnsubscribe(mosquitto*, void* self, int mid);
  static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
  errors::Error awaitAck(int mid);

  const bool keepMessages_;
  mosquitto* mosq_ = nullptr;

  concurrent::Mutex mu_;
  concurrent::CondVar cv_;
  int connectResult_ ABSL_GUARDED_BY(mu_) = -1;  // -1: no answer yet
  std::vector<int> acked_ ABSL_GUARDED_BY(mu_);
  std::vector<Message> messages_ ABSL_GUARDED_BY(mu_);
  size_t count_ ABSL_GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point lastMessage_ ABSL_GUARDED_BY(mu_);
};

}  // namespace mq::testing

#endif  // SDK_MQ_MQTT_TESTS_TEST_CLIENT_H_
