#ifndef SDK_MQ_TESTS_SUPPORT_RECORDER_H_
#define SDK_MQ_TESTS_SUPPORT_RECORDER_H_

// Recorder: a connection callback that remembers what it was told, for a
// test to wait for and compare ("Lost", then "Connect", ...).

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <absl/base/thread_annotations.h>

#include "sdk/errors/error.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/tests/support/delivery_bound.h"
#include "sdk/sync/mutex.h"

namespace mq::testing {

// Records every Connect and Lost it sees, in order, and accepts each.
// Thread-safe.
class Recorder : public Callback {
 public:
  errors::Error Connect(MQ&) override { return add("Connect"); }
  errors::Error Lost(MQ&) override { return add("Lost"); }

  // Waits until at least `n` events were recorded; false when `bound`
  // passes first.
  bool WaitFor(size_t n, std::chrono::nanoseconds bound = kDeliveryBound) {
    concurrent::MutexLock l(&mu_);
    auto enough = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return events_.size() >= n; };
    return mu_.AwaitWithTimeout(concurrent::Condition(&enough), bound);
  }
  // "Connect" and "Lost", in the order they came.
  std::vector<std::string> Events() {
    concurrent::MutexLock l(&mu_);
    return events_;
  }
  // When the first event came; the clock's epoch while none has.
  std::chrono::steady_clock::time_point FirstAt() {
    concurrent::MutexLock l(&mu_);
    return first_;
  }

 private:
  errors::Error add(const char* what) {
    concurrent::MutexLock l(&mu_);
    if (events_.empty()) first_ = std::chrono::steady_clock::now();
    events_.push_back(what);
    return {};
  }

  concurrent::Mutex mu_;
  std::vector<std::string> events_ ABSL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point first_ ABSL_GUARDED_BY(mu_);
};

}  // namespace mq::testing

#endif  // SDK_MQ_TESTS_SUPPORT_RECORDER_H_
