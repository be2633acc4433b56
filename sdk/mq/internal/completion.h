#ifndef SDK_MQ_INTERNAL_COMPLETION_H_
#define SDK_MQ_INTERNAL_COMPLETION_H_

#include <chrono>
#include <functional>
#include <optional>

#include <absl/base/thread_annotations.h>

#include "sdk/errors/error.h"
#include "sdk/mq/mq.h"
#include "sdk/sync/mutex.h"

namespace mq::internal {

// The outcome of one operation, for a caller that waits for it: set once by
// whoever finishes the operation, read by the caller, who may also give up
// waiting first. Callers usually share it (std::shared_ptr) with the code
// that sets it, since either may be done with it first.
//
// Thread-safe.
class Completion {
 public:
  using Clock = std::chrono::steady_clock;

  // Records the outcome and wakes the caller; false, changing nothing, when
  // an outcome was recorded already or the caller has abandoned it.
  bool Set(errors::Error result);

  // Waits until the outcome is recorded or `deadline` passes; the outcome,
  // or nothing when the deadline came first.
  std::optional<errors::Error> WaitUntil(Clock::time_point deadline);
  // Waits until the outcome is recorded, without a limit: for operations
  // whose finisher promises an outcome within a bound of its own.
  errors::Error Wait();

  // The caller stops waiting: true when no outcome was recorded (none will
  // be: later Sets are refused, and the finisher may skip work it has not
  // begun), false when one was (it is what WaitUntil returns now).
  bool Abandon();
  bool Abandoned() const;

 private:
  mutable concurrent::Mutex mu_;
  concurrent::CondVar cv_;
  std::optional<errors::Error> result_ ABSL_GUARDED_BY(mu_);
  bool abandoned_ ABSL_GUARDED_BY(mu_) = false;
};

// Starts an operation with `start`, handing it a done that records the
// outcome, and waits for it: the synchronous form of an asynchronous
// operation whose done is promised within the operation's bound.
errors::Error AwaitDone(const std::function<void(PublishDone)>& start);

}  // namespace mq::internal

#endif  // SDK_MQ_INTERNAL_COMPLETION_H_
