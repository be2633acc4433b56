#ifndef SDK_MQ_INTERNAL_PENDING_OPERATIONS_H_
#define SDK_MQ_INTERNAL_PENDING_OPERATIONS_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>

#include <absl/base/thread_annotations.h>

#include "sdk/errors/error.h"
#include "sdk/mq/mq.h"
#include "sdk/sync/mutex.h"

namespace mq::internal {

// A backend's operations under way, each with the `done` that reports its
// outcome and the deadline by which it must be reported. Whoever learns an
// outcome first completes the operation: the broker's answer, the deadline
// passing (Expire, which some backend thread calls often), or the backend
// closing (FailAll). Each `done` runs exactly once, on the thread that
// completed its operation, never with this table's lock held, so it may
// start another operation on the same table.
//
// Thread-safe.
class PendingOperations {
 public:
  using Clock = std::chrono::steady_clock;

  // One operation; the backend keeps it beside what it sent to the broker
  // (a message id, a delivery tag, a librdkafka opaque) to complete it when
  // the answer comes. The table keeps it too until it completes.
  class Operation;
  using Ticket = std::shared_ptr<Operation>;

  PendingOperations() = default;
  PendingOperations(const PendingOperations&) = delete;
  PendingOperations& operator=(const PendingOperations&) = delete;

  // Adds an operation that must be over by `deadline`; `timeout` is its
  // outcome if the deadline passes first. A null `done` is allowed (nobody
  // is told).
  Ticket Add(PublishDone done, Clock::time_point deadline, errors::Error timeout);

  // Completes `ticket` with `result` unless it has completed already;
  // returns whether this call completed it. A null ticket does nothing.
  bool Complete(const Ticket& ticket, errors::Error result);
  // Whether `ticket` has completed (its done ran or is running).
  bool Completed(const Ticket& ticket) const;

  // Completes, with its time-out outcome, every operation whose deadline is
  // at or before `now`.
  void Expire(Clock::time_point now);
  // Completes every operation still pending with `result`.
  void FailAll(const errors::Error& result);

  // The earliest deadline of a pending operation.
  std::optional<Clock::time_point> NextDeadline() const;
  size_t Size() const;

 private:
  using ByDeadline = std::multimap<Clock::time_point, Ticket>;

  // Takes `ticket` out of the table and hands back its done; false when it
  // had completed already.
  bool take(const Ticket& ticket, PublishDone* done) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable concurrent::Mutex mu_;
  ByDeadline byDeadline_ ABSL_GUARDED_BY(mu_);
};

// What a ticket holds. Its fields are read and written only under the
// table's lock.
class PendingOperations::Operation {
 private:
  friend class PendingOperations;
  PublishDone done;
  errors::Error timeout;
  bool completed = false;
  ByDeadline::iterator at;  // valid while !completed
};

}  // namespace mq::internal

#endif  // SDK_MQ_INTERNAL_PENDING_OPERATIONS_H_
