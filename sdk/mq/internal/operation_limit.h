#ifndef SDK_MQ_INTERNAL_OPERATION_LIMIT_H_
#define SDK_MQ_INTERNAL_OPERATION_LIMIT_H_

#include <chrono>

#include "sdk/context/context.h"

namespace mq::internal {

// How long any operation of a backend may take before it fails: a publish
// (synchronous or not), a subscription, an unsubscription. Whatever the
// broker does (freezes, drops the connection, never answers), the outcome
// is known within this time.
inline constexpr std::chrono::seconds kOperationLimit{30};

// The limit in force: kOperationLimit, unless a test set another one.
std::chrono::nanoseconds OperationLimit();

// When an operation begun now must be over: OperationLimit from now, or
// the deadline of `ctx` when that comes first (the caller's own bound, such
// as mq.timeout for points). Only the deadline is read: a context that is
// cancelled after the call (as the application cancels its write context
// once PublishAsync returns) does not end the operation.
std::chrono::steady_clock::time_point OperationDeadline(const context::Context& ctx);
std::chrono::steady_clock::time_point OperationDeadline();

namespace testing {
// Makes OperationLimit return `limit` from now on, for tests that watch an
// operation run into its limit without waiting 30 s; zero or less restores
// kOperationLimit. Thread-safe.
void SetOperationLimit(std::chrono::nanoseconds limit);
}  // namespace testing

}  // namespace mq::internal

#endif  // SDK_MQ_INTERNAL_OPERATION_LIMIT_H_
