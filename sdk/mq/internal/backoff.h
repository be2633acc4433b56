#ifndef SDK_MQ_INTERNAL_BACKOFF_H_
#define SDK_MQ_INTERNAL_BACKOFF_H_

#include <algorithm>
#include <chrono>

namespace mq::internal {

// The pauses of a backend's reconnection attempts: `min` before the first
// attempt after a loss, twice the previous pause before each further one,
// never more than `max`; Reset (a connection was made) starts again at
// `min`.
//
// Not thread-safe: it belongs to the thread that reconnects.
class Backoff {
 public:
  Backoff(std::chrono::nanoseconds min, std::chrono::nanoseconds max) : min_(min), max_(max), next_(min) {}

  // The pause before the coming attempt; the one after it doubles.
  std::chrono::nanoseconds Next() {
    const std::chrono::nanoseconds pause = next_;
    next_ = std::min(next_ * 2, max_);
    return pause;
  }
  void Reset() { next_ = min_; }

 private:
  const std::chrono::nanoseconds min_;
  const std::chrono::nanoseconds max_;
  std::chrono::nanoseconds next_;
};

}  // namespace mq::internal

#endif  // SDK_MQ_INTERNAL_BACKOFF_H_
