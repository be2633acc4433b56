#ifndef SDK_MQ_TESTS_SUPPORT_INBOX_H_
#define SDK_MQ_TESTS_SUPPORT_INBOX_H_

// Inbox: the messages a subscription's handler was given, for a test to
// wait for and look at.

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <absl/base/thread_annotations.h>

#include "sdk/mq/mq.h"
#include "sdk/mq/tests/support/delivery_bound.h"
#include "sdk/sync/mutex.h"

namespace mq::testing {

// One message as a handler received it.
struct Received {
  std::string topic;
  std::vector<std::string> parts;  // the topic split with the subscription's splitN
  std::string payload;
};

// Collects the messages given to its handlers, in the order they arrive.
// It must outlive every queue that was given one of its handlers.
// Thread-safe.
class Inbox {
 public:
  Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts, const std::string& payload) {
      Add({topic, parts, payload});
    };
  }
  void Add(Received r) {
    concurrent::MutexLock l(&mu_);
    got_.push_back(std::move(r));
  }

  // Waits until at least `n` messages arrived; false when `bound` passes
  // first.
  bool WaitFor(size_t n, std::chrono::nanoseconds bound = kDeliveryBound) {
    concurrent::MutexLock l(&mu_);
    auto enough = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return got_.size() >= n; };
    return mu_.AwaitWithTimeout(concurrent::Condition(&enough), bound);
  }
  // Waits until a message satisfies `pred`; false when `bound` passes first.
  template <std::predicate<const Received&> Pred>
  bool WaitFor(Pred pred, std::chrono::nanoseconds bound = kDeliveryBound) {
    concurrent::MutexLock l(&mu_);
    auto found = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return std::any_of(got_.begin(), got_.end(), pred); };
    return mu_.AwaitWithTimeout(concurrent::Condition(&found), bound);
  }

  std::vector<Received> Snapshot() {
    concurrent::MutexLock l(&mu_);
    return got_;
  }
  // The payloads alone, in arrival order.
  std::vector<std::string> Payloads() {
    concurrent::MutexLock l(&mu_);
    std::vector<std::string> out;
    for (const Received& r : got_) out.push_back(r.payload);
    return out;
  }

 private:
  concurrent::Mutex mu_;
  std::vector<Received> got_ ABSL_GUARDED_BY(mu_);
};

}  // namespace mq::testing

#endif  // SDK_MQ_TESTS_SUPPORT_INBOX_H_
