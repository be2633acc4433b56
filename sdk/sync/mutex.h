#ifndef SDK_SYNC_MUTEX_H_
#define SDK_SYNC_MUTEX_H_

// A mutex the compiler's lock analysis understands (clang -Wthread-safety:
// ABSL_GUARDED_BY and friends) and ThreadSanitizer sees through (it is a
// std::mutex underneath, which TSan intercepts; Debian's abseil is built
// without TSan, so the analysis-friendly absl::Mutex would hide every
// happens-before from it).
//
// The API is the small subset of absl::Mutex the system uses: Lock/Unlock,
// the scoped MutexLock, Await on a Condition (re-evaluated whenever the
// mutex is released), and a CondVar for explicit signalling.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <absl/base/thread_annotations.h>

namespace concurrent {

// A condition for Mutex::Await: a flag, or a function object called with the
// mutex held (annotate it ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) when it reads
// guarded state). The pointed-to object must outlive the wait.
class Condition {
 public:
  explicit Condition(const bool* flag) : eval_([flag]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return *flag; }) {}
  template <class F>
  explicit Condition(const F* fn) : eval_([fn]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return (*fn)(); }) {}

  bool Eval() const { return eval_(); }

 private:
  std::function<bool()> eval_;
};

// Thread-safe; not reentrant.
class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  // Releases the mutex and wakes the threads in Await, which re-evaluate
  // their conditions.
  void Unlock() ABSL_UNLOCK_FUNCTION() {
    const bool wake = awaiting_ > 0;
    mu_.unlock();
    if (wake) changed_.notify_all();
  }
  bool TryLock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return mu_.try_lock(); }
  void AssertHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK() {}

  // Waits, with the mutex released meanwhile, until `cond` holds.
  void Await(const Condition& cond) ABSL_EXCLUSIVE_LOCKS_REQUIRED(this) {
    AwaitUntil(cond, std::chrono::steady_clock::time_point::max());
  }
  // As Await, for at most `timeout`; returns whether `cond` holds.
  bool AwaitWithTimeout(const Condition& cond, std::chrono::nanoseconds timeout) ABSL_EXCLUSIVE_LOCKS_REQUIRED(this) {
    return AwaitUntil(cond, DeadlineAfter(timeout));
  }

  // now + timeout, saturated: a time-out too long to add is no time-out.
  static std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
    if (timeout > std::chrono::steady_clock::time_point::max() - now) return std::chrono::steady_clock::time_point::max();
    return now + timeout;
  }

 private:
  friend class CondVar;

  bool AwaitUntil(const Condition& cond, std::chrono::steady_clock::time_point deadline)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(this) {
    if (cond.Eval()) return true;
    // Releasing the mutex here is an unlock like any other: what this thread
    // changed while holding it may be what other waiters wait for. Later
    // wake-ups only read, so they pass nothing on (no ping-pong between
    // waiters whose conditions are both false).
    releasing();
    ++awaiting_;
    std::unique_lock<std::mutex> lock(mu_, std::adopt_lock);
    bool holds = false;
    while (!(holds = cond.Eval())) {
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        changed_.wait(lock);
      } else if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        holds = cond.Eval();
        break;
      }
    }
    lock.release();
    --awaiting_;
    return holds;
  }
  // Wakes the threads in Await before this thread gives up the mutex inside
  // a wait.
  void releasing() {
    if (awaiting_ > 0) changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;  // signalled by Unlock while awaiting_ > 0
  int awaiting_ = 0;                 // threads in Await; under mu_
};

// Holds a Mutex for its scope.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A condition variable over Mutex. Thread-safe.
class CondVar {
 public:
  // Releases `mu`, waits for a signal (or a spurious wake-up), retakes `mu`.
  void Wait(Mutex* mu) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    mu->releasing();
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // As Wait, for at most `timeout`; true when the time ran out.
  bool WaitWithTimeout(Mutex* mu, std::chrono::nanoseconds timeout) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return WaitWithDeadline(mu, Mutex::DeadlineAfter(timeout));
  }
  // As Wait, until `deadline` at the latest; true when it has passed.
  bool WaitWithDeadline(Mutex* mu, std::chrono::steady_clock::time_point deadline)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    mu->releasing();
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    bool timed_out = false;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      timed_out = cv_.wait_until(lock, deadline) == std::cv_status::timeout;
    }
    lock.release();
    return timed_out;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace concurrent

#endif  // SDK_SYNC_MUTEX_H_
