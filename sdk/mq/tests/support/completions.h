#ifndef SDK_MQ_TESTS_SUPPORT_COMPLETIONS_H_
#define SDK_MQ_TESTS_SUPPORT_COMPLETIONS_H_

// Completions: the outcomes of numbered asynchronous publishes, for a test
// to wait for and check (each done called exactly once, and with what).

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <absl/base/thread_annotations.h>

#include "sdk/mq/mq.h"
#include "sdk/mq/tests/support/delivery_bound.h"
#include "sdk/sync/mutex.h"

namespace mq::testing {

// Records, for publishes numbered 0 to n-1, how often each done was called
// and the outcome of its first call ("" for success). It must outlive every
// done it handed out. Thread-safe.
class Completions {
 public:
  explicit Completions(size_t n) : size_(n), calls_(n, 0), outcomes_(n) {}

  PublishDone Done(size_t i) {
    return [this, i](errors::Error err) {
      concurrent::MutexLock l(&mu_);
      if (calls_.at(i)++ == 0) {
        outcomes_[i] = err.ok() ? "" : err.message();
        ++completed_;
        at_[i] = std::chrono::steady_clock::now();
      }
    };
  }

  // Waits until `n` publishes have completed; false when `bound` passes first.
  bool WaitFor(size_t n, std::chrono::nanoseconds bound = kDeliveryBound) {
    concurrent::MutexLock l(&mu_);
    auto enough = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return completed_ >= n; };
    return mu_.AwaitWithTimeout(concurrent::Condition(&enough), bound);
  }
  bool WaitForAll(std::chrono::nanoseconds bound = kDeliveryBound) { return WaitFor(size_, bound); }

  size_t Completed() {
    concurrent::MutexLock l(&mu_);
    return completed_;
  }
  // The numbers whose done was called more than once.
  std::vector<size_t> Repeated() {
    concurrent::MutexLock l(&mu_);
    std::vector<size_t> out;
    for (size_t i = 0; i < calls_.size(); ++i) {
      if (calls_[i] > 1) out.push_back(i);
    }
    return out;
  }
  // How many completed with each outcome ("" for success).
  std::map<std::string, size_t> Tally() {
    concurrent::MutexLock l(&mu_);
    std::map<std::string, size_t> out;
    for (size_t i = 0; i < calls_.size(); ++i) {
      if (calls_[i] > 0) ++out[outcomes_[i]];
    }
    return out;
  }
  bool Called(size_t i) {
    concurrent::MutexLock l(&mu_);
    return calls_.at(i) > 0;
  }
  // The outcome of publish `i` ("" for success); meaningful once Called.
  std::string Outcome(size_t i) {
    concurrent::MutexLock l(&mu_);
    return outcomes_.at(i);
  }
  // When publish `i` completed; meaningful once Called.
  std::chrono::steady_clock::time_point At(size_t i) {
    concurrent::MutexLock l(&mu_);
    return at_[i];
  }

 private:
  const size_t size_;  // the number of publishes
  concurrent::Mutex mu_;
  std::vector<int> calls_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> outcomes_ ABSL_GUARDED_BY(mu_);
  std::map<size_t, std::chrono::steady_clock::time_point> at_ ABSL_GUARDED_BY(mu_);
  size_t completed_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace mq::testing

#endif  // SDK_MQ_TESTS_SUPPORT_COMPLETIONS_H_
