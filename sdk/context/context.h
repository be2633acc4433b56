#ifndef SDK_CONTEXT_CONTEXT_H_
#define SDK_CONTEXT_CONTEXT_H_

#include <any>
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "sdk/errors/error.h"

namespace context {

using Clock = std::chrono::steady_clock;

namespace internal {
struct CancelState;
struct Node;
}  // namespace internal

// Context is the call context every request and every write carries: an
// optional deadline, a cancellation signal and a chain of keyed values (the
// log entries). It is an immutable value, cheap to copy; derived contexts are
// made with the functions below and never change their parent.
// Cancelling a context cancels every context derived from it, except those
// detached with WithoutCancel. Thread-safe.
class Context {
 public:
  // The background context: no deadline, never cancelled, no values.
  Context();

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  // True once the context was cancelled or its deadline has passed.
  bool Done() const;

  // Why the context is done: "context canceled" or "context deadline
  // exceeded"; success while it is not done.
  errors::Error Err() const;

  // Blocks until the context is done or `timeout` has passed; returns Done().
  bool WaitFor(Clock::duration timeout) const;

  // The value stored under `key` by this context or its nearest ancestor
  // that has one, or nullptr.
  const std::any* Value(const void* key) const;

 private:
  friend class CancelFunc;
  friend struct Derive;
  explicit Context(std::shared_ptr<const internal::Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const internal::Node> node_;
};

// Cancels the context it was made with and everything derived from it.
// Calling it again does nothing. Copies share the same context.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct Derive;
  explicit CancelFunc(std::shared_ptr<internal::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::CancelState> state_;
};

// A child that can be cancelled; the caller should call the CancelFunc when
// the work is done so the parent forgets the child.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// A child with a deadline (the earlier of `deadline` and the parent's).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// A child that carries `value` under `key`.
Context WithValue(const Context& parent, const void* key, std::any value);

// A detached child: it keeps the parent's values but neither its deadline
// nor its cancellation.
Context WithoutCancel(const Context& parent);

// Runs `callback` once when `ctx` is cancelled (at once when it already is).
// Deadlines do not trigger it. The returned handle unregisters the callback
// when destroyed; keep it as long as the callback may run.
class CancelRegistration {
 public:
  CancelRegistration(std::weak_ptr<internal::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  ~CancelRegistration();
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;

 private:
  std::weak_ptr<internal::CancelState> state_;
  uint64_t id_;
};
std::unique_ptr<CancelRegistration> OnCancel(const Context& ctx, std::function<void()> callback);

}  // namespace context

#endif  // SDK_CONTEXT_CONTEXT_H_
