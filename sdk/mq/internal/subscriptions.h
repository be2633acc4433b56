#ifndef SDK_MQ_INTERNAL_SUBSCRIPTIONS_H_
#define SDK_MQ_INTERNAL_SUBSCRIPTIONS_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <absl/base/thread_annotations.h>

#include "sdk/errors/result.h"
#include "sdk/mq/mq.h"
#include "sdk/pool/worker_pool.h"
#include "sdk/sync/mutex.h"

namespace mq::internal {

// A backend's subscriptions and the delivery of what arrives on them: a
// table from each subscribed filter to its handler, and a few handler
// threads behind a bounded queue, so the thread that receives from the
// broker only looks up and queues. Handlers run possibly several at once
// and in no particular order. When they fall too far behind, further
// messages are dropped and logged rather than blocking the receiver.
//
// Thread-safe.
class Subscriptions {
 public:
  // Whether a message on `topic` belongs to the subscription of `filter`.
  using Matcher = std::function<bool(std::string_view filter, std::string_view topic)>;

  struct Options {
    std::string broker;     // "MQTT", "RabbitMQ", "Kafka": names it in log lines
    std::string separator = "/";  // splits a received topic into parts
    Matcher matches;
    int threads = 4;
    size_t queueLength = 10000;
  };

  // What Add returns: the subscription, to remove it only if it is still
  // the one added (see RemoveIf).
  using Token = std::shared_ptr<const void>;

  static errors::Result<std::unique_ptr<Subscriptions>> Start(Options options);
  ~Subscriptions();
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;

  // Adds the subscription of `filter`, replacing one with the same filter.
  Token Add(std::string filter, int splitN, Handler handler);
  void Remove(std::string_view filter);
  // Removes the subscription of `filter` if it is still `token`'s (a failed
  // subscribe takes back only its own).
  void RemoveIf(std::string_view filter, const Token& token);
  bool Empty() const;

  // Queues the message for the handler of every subscription whose filter
  // matches `topic`, each called with the topic split into at most its
  // splitN parts. Dropped and logged when the queue is full.
  void Deliver(std::string topic, std::string payload);

  // Queues the message for the handler of the subscription of exactly
  // `filter`, for brokers that name the subscription a message is for (a
  // consumer tag) rather than leaving it to be matched by topic. Nothing
  // happens when there is no such subscription any more.
  void DeliverTo(std::string_view filter, std::string topic, std::string payload);

  // Ends the handler threads: a handler running finishes, queued messages
  // are dropped. Idempotent.
  void Stop();

 private:
  struct Route {
    int splitN;
    Handler handler;
  };
  explicit Subscriptions(Options options);
  // Queues one task that calls the handlers of `routes` in turn.
  void submit(std::vector<std::shared_ptr<const Route>> routes, std::string topic, std::string payload);

  const Options options_;
  std::unique_ptr<pool::WorkerPool> handlers_;  // set by Start
  std::atomic<bool> stopping_{false};

  mutable concurrent::Mutex mu_;
  std::map<std::string, std::shared_ptr<const Route>, std::less<>> routes_ ABSL_GUARDED_BY(mu_);
};

}  // namespace mq::internal

#endif  // SDK_MQ_INTERNAL_SUBSCRIPTIONS_H_
