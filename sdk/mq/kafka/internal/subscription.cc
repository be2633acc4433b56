#include "sdk/mq/kafka/internal/subscription.h"

#include <chrono>
#include <exception>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sdk/logger/logger.h"
#include "sdk/mq/kafka/internal/group_generation.h"
#include "sdk/mq/topic.h"
#include "sdk/sync/thread.h"

namespace mq::internal {
namespace {

using concurrent::MutexLock;
using Clock = std::chrono::steady_clock;

// From the end of a subscription to Lost and Connect.
constexpr std::chrono::nanoseconds kResubscribeDelay = std::chrono::seconds(1);
// How long a task waits before it looks at its context again, and how long
// one consume call blocks.
constexpr std::chrono::milliseconds kSlice(100);
// Group errors waiting for a subscription's error task; it takes the first
// and ends the subscription, so later ones only need not block the consumer.
constexpr size_t kMaxGroupErrors = 16;

// Topic parts as one value: "[data p + #]".
std::string PartsText(const std::vector<std::string>& parts) {
  return fmt::format("[{}]", fmt::join(parts, " "));
}

}  // namespace

Subscription::Subscription(const context::Context& parent, std::vector<std::string> topicParams, int splitN,
                           Handler handler, std::string groupId, std::function<void()> resubscribe)
    : topicParams_(std::move(topicParams)),
      topic_(topicParams_.front()),
      topicString_(JoinTopic(topicParams_, kKafkaSeparator)),
      filter_(topicString_),
      splitN_(splitN),
      handler_(std::move(handler)),
      groupId_(std::move(groupId)),
      resubscribe_(std::move(resubscribe)) {
  std::tie(ctx_, cancel_) = context::WithCancel(parent);
}

Subscription::~Subscription() {
  Stop();
  Join();
  // Joined by the watcher already, unless it never started.
  if (errorTask_.joinable()) errorTask_.join();
  if (consuming_.joinable()) consuming_.join();
}

errors::Error Subscription::Start(std::unique_ptr<RdKafka::KafkaConsumer> consumer) {
  consumer_ = std::move(consumer);
  errors::Result<std::thread> consuming = concurrent::StartThread("kafka-consume", [this] { consume(); });
  if (!consuming.ok()) {
    consumer_->close();
    return errors::Errorf("no thread for the subscription: {}", consuming.error());
  }
  consuming_ = std::move(consuming).value();
  errors::Result<std::thread> errorTask = concurrent::StartThread("kafka-errors", [this] { watchErrors(); });
  if (errorTask.ok()) errorTask_ = std::move(errorTask).value();
  errors::Result<std::thread> watcher =
      errorTask.ok() ? concurrent::StartThread("kafka-watch", [this] { watch(); }) : errorTask.error();
  if (!watcher.ok()) {
    // What started ends at once, without Lost and Connect; the consuming
    // task closes the consumer on its way out.
    Stop();
    consuming_.join();
    if (errorTask_.joinable()) errorTask_.join();
    return errors::Errorf("no thread for the subscription: {}", watcher.error());
  }
  watcher_ = std::move(watcher).value();
  return {};
}

void Subscription::Stop() {
  {
    MutexLock l(&mu_);
    stopping_ = true;
    changed_.SignalAll();
  }
  cancel_();
}

void Subscription::Join() {
  if (watcher_.joinable()) watcher_.join();
}

bool Subscription::Finished() {
  MutexLock l(&mu_);
  return finished_;
}

void Subscription::cancel() {
  cancel_();
  MutexLock l(&mu_);
  changed_.SignalAll();
}

void Subscription::report(errors::Error err) {
  MutexLock l(&mu_);
  if (failure_.has_value()) return;
  failure_ = std::move(err);
  changed_.SignalAll();
}

void Subscription::watch() {
  std::optional<errors::Error> failure;
  {
    MutexLock l(&mu_);
    // A cancellation by the caller's context, or its deadline, is seen at
    // the next slice.
    while (!failure_.has_value() && !stopping_ && !ctx_.Done()) changed_.WaitWithTimeout(&mu_, kSlice);
    failure = failure_;
  }
  const Clock::time_point ended = Clock::now();
  if (failure.has_value()) {
    logger::Errorf("订阅数据错误,收到管道信息,topic:{},错误:{}", PartsText(topicParams_), *failure);
  } else {
    logger::Infof("订阅数据,发起停止,topic:{}", PartsText(topicParams_));
  }
  // Ends the other tasks, whichever way the subscription ended, and waits
  // for the consumer to leave its group, so that a subscription made from
  // the Connect callback joins a group without it.
  cancel();
  if (errorTask_.joinable()) errorTask_.join();
  if (consuming_.joinable()) consuming_.join();

  bool stopping = false;
  {
    MutexLock l(&mu_);
    const Clock::time_point until = ended + kResubscribeDelay;
    while (!stopping_ && Clock::now() < until) changed_.WaitWithDeadline(&mu_, until);
    stopping = stopping_;
  }
  if (!stopping) resubscribe_();
  MutexLock l(&mu_);
  finished_ = true;
}

void Subscription::watchErrors() {
  std::optional<errors::Error> err;
  {
    MutexLock l(&mu_);
    while (groupErrors_.empty() && !ctx_.Done()) changed_.WaitWithTimeout(&mu_, kSlice);
    if (!ctx_.Done()) err = groupErrors_.front();
  }
  if (!err.has_value()) {
    logger::Infof("订阅数据,上下文消费错误停止,topic:{}", topic_);
    return;
  }
  logger::Errorf("订阅数据,收到错误,topic:{},错误:{}", topic_, *err);
  // Reported before the context ends, so that the watcher tells the error
  // rather than a plain stop.
  report(*err);
  cancel();
}

void Subscription::consume() {
  logger::Infof("订阅数据,topic:{}", topic_);
  RdKafka::ErrorCode rc = consumer_->subscribe({topic_});
  if (rc != RdKafka::ERR_NO_ERROR) {
    errors::Error err = errors::New(RdKafka::err2str(rc));
    logger::Errorf("订阅数据,消费错误,topic:{},错误:{}", topic_, err);
    report(err);
  }
  while (rc == RdKafka::ERR_NO_ERROR && !ctx_.Done()) {
    std::unique_ptr<RdKafka::Message> message(consumer_->consume(static_cast<int>(kSlice.count())));
    if (message == nullptr) continue;
    switch (message->err()) {
      case RdKafka::ERR_NO_ERROR:
        messageStep(*message);
        break;
      case RdKafka::ERR__TIMED_OUT:
      case RdKafka::ERR__PARTITION_EOF:
        break;
      case RdKafka::ERR__FATAL: {
        // The consumer cannot go on: the session ends with this error.
        errors::Error err = errors::New(message->errstr());
        logger::Errorf("订阅数据,消费错误,topic:{},错误:{}", topic_, err);
        report(err);
        rc = message->err();
        break;
      }
      default: {
        MutexLock l(&mu_);
        if (groupErrors_.size() < kMaxGroupErrors) groupErrors_.push_back(errors::New(message->errstr()));
        changed_.SignalAll();
        break;
      }
    }
  }
  // Leaves the group: the rebalance callback sees the revocation, and with
  // automatic commits the marked offsets are committed first.
  const RdKafka::ErrorCode closed = consumer_->close();
  if (closed != RdKafka::ERR_NO_ERROR && rc == RdKafka::ERR_NO_ERROR) {
    errors::Error err = errors::New(RdKafka::err2str(closed));
    logger::Errorf("订阅数据,消费错误,topic:{},错误:{}", topic_, err);
    report(err);
  }
}

void Subscription::messageStep(const RdKafka::Message& message) {
  std::string topic = message.topic_name();
  topic += kKafkaSeparator;
  if (message.key_pointer() != nullptr) topic.append(static_cast<const char*>(message.key_pointer()), message.key_len());
  if (filter_.Matches(topic)) {
    std::string payload;
    if (message.payload() != nullptr) payload.assign(static_cast<const char*>(message.payload()), message.len());
    try {
      handler_(topic, SplitTopic(topic, kKafkaSeparator, splitN_), payload);
    } catch (const std::exception& e) {
      logger::Errorf("Kafka 消息处理错误,topic:{},错误:{}", topic, e.what());
    } catch (...) {
      logger::Errorf("Kafka 消息处理错误,topic:{}", topic);
    }
  }
  // Marked whether it matched or not: the stored offset is the next one to
  // read, and the automatic commit takes it from there.
  std::unique_ptr<RdKafka::TopicPartition> next(
      RdKafka::TopicPartition::create(message.topic_name(), message.partition(), message.offset() + 1));
  std::vector<RdKafka::TopicPartition*> offsets = {next.get()};
  // Fails only for a partition no longer assigned, whose next owner reads
  // the message again.
  consumer_->offsets_store(offsets);
}

void Subscription::rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                                std::vector<RdKafka::TopicPartition*>& partitions) {
  const std::string member = consumer->memberid();
  int32_t generation = kNoGeneration;
  if (rd_kafka_consumer_group_metadata_t* metadata = rd_kafka_consumer_group_metadata(consumer->c_ptr())) {
    generation = GroupGeneration(metadata, groupId_, member);
    rd_kafka_consumer_group_metadata_destroy(metadata);
  }
  if (err == RdKafka::ERR__ASSIGN_PARTITIONS) {
    logger::Infof("kafka handler setup,topic:{},MemberID:{},GenerationID:{}", PartsText(topicParams_), member,
                  generation);
    consumer->assign(partitions);
    return;
  }
  if (err == RdKafka::ERR__REVOKE_PARTITIONS) {
    logger::Infof("kafka handler cleanup,topic:{},MemberID:{},GenerationID:{}", PartsText(topicParams_), member,
                  generation);
  } else {
    // The assignment failed: nothing to consume, the session is over.
    MutexLock l(&mu_);
    if (groupErrors_.size() < kMaxGroupErrors) groupErrors_.push_back(errors::New(RdKafka::err2str(err)));
  }
  consumer->unassign();
  // Every rebalance ends the subscription; the owner subscribes again from
  // its Connect callback.
  cancel();
}

}  // namespace mq::internal
