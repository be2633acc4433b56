#ifndef SDK_MQ_KAFKA_INTERNAL_SUBSCRIPTION_H_
#define SDK_MQ_KAFKA_INTERNAL_SUBSCRIPTION_H_

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <absl/base/thread_annotations.h>
#include <librdkafka/rdkafkacpp.h>

#include "sdk/context/context.h"
#include "sdk/errors/error.h"
#include "sdk/mq/kafka/internal/topic_filter.h"
#include "sdk/mq/mq.h"
#include "sdk/sync/mutex.h"

namespace mq::internal {

// One subscription: its context, its consumer and its three tasks.
//  - The consuming task owns the consumer: it subscribes, hands each
//    message to the filter and the handler and marks it, and closes the
//    consumer when the context ends. Group errors go to the error task; a
//    fatal one ends the session and is reported directly. The rebalance
//    callback runs on this task (inside consume and close).
//  - The error task waits for the context's end or the first group error;
//    an error is reported and ends the context.
//  - The watcher waits for the context's end or the first report, ends the
//    context, waits for the other two tasks and, 1 s after the end, calls
//    `resubscribe` (the backend dispatches Lost and Connect) unless Stop
//    came first.
// The subscription is over when the watcher has finished; the backend
// then joins the watcher and frees it. Thread-safe.
class Subscription final : public RdKafka::RebalanceCb {
 public:
  Subscription(const context::Context& parent, std::vector<std::string> topicParams, int splitN, Handler handler,
               std::string groupId, std::function<void()> resubscribe);
  ~Subscription() override;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Hands over the consumer (made with this object as its rebalance
  // callback) and starts the tasks. On failure nothing runs and the
  // consumer is closed.
  errors::Error Start(std::unique_ptr<RdKafka::KafkaConsumer> consumer);
  // Ends the subscription without Lost and Connect.
  void Stop();
  // Waits for the watcher; after Stop, or once Finished.
  void Join();
  bool Finished();

  void rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                    std::vector<RdKafka::TopicPartition*>& partitions) override;

 private:
  void watch();
  void watchErrors();
  void consume();
  void messageStep(const RdKafka::Message& message);
  // The first failure report wins; later ones are dropped.
  void report(errors::Error err);
  void cancel();

  const std::vector<std::string> topicParams_;
  const std::string topic_;        // the Kafka topic
  const std::string topicString_;  // the filter, for log lines
  const TopicFilter filter_;
  const int splitN_;
  const Handler handler_;
  const std::string groupId_;
  const std::function<void()> resubscribe_;
  // Set by the constructor, then only read.
  context::Context ctx_;
  context::CancelFunc cancel_;

  // Set by Start before the tasks run; used only by the consuming task
  // (and by its rebalance callback), then freed with the subscription.
  std::unique_ptr<RdKafka::KafkaConsumer> consumer_;
  // Started by Start; the watcher joins the other two, the backend joins
  // the watcher.
  std::thread watcher_;
  std::thread errorTask_;
  std::thread consuming_;

  concurrent::Mutex mu_;
  concurrent::CondVar changed_;  // a report, a group error, a cancellation, Stop, the end
  std::optional<errors::Error> failure_ ABSL_GUARDED_BY(mu_);
  std::deque<errors::Error> groupErrors_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool finished_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace mq::internal

#endif  // SDK_MQ_KAFKA_INTERNAL_SUBSCRIPTION_H_
