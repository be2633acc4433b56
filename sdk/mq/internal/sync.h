#ifndef SDK_MQ_INTERNAL_SYNC_H_
#define SDK_MQ_INTERNAL_SYNC_H_

// absl::Mutex and absl::CondVar as ThreadSanitizer sees them.
//
// Debian's abseil is not built with the sanitizer, so the lock and wake-up
// edges inside absl::Mutex are invisible to a TSan build, which then reports
// every guarded access as a race. Under TSan these wrappers tell the sanitizer
// about each lock and unlock (including the release and re-acquisition inside
// a condition wait); in every other build they are the abseil types and add
// nothing. They carry the same thread-safety annotations, so clang's
// -Wthread-safety checks code that uses them as it checks absl::Mutex.

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <absl/time/clock.h>
#include <absl/time/time.h>

#if defined(__SANITIZE_THREAD__)
#define MQ_INTERNAL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MQ_INTERNAL_TSAN 1
#endif
#endif

#ifdef MQ_INTERNAL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace mq::internal {

// An exclusive lock. Thread-safe.
class ABSL_LOCKABLE Mutex {
 public:
  Mutex() {
#ifdef MQ_INTERNAL_TSAN
    __tsan_mutex_create(this, __tsan_mutex_not_static);
#endif
  }
  ~Mutex() {
#ifdef MQ_INTERNAL_TSAN
    __tsan_mutex_destroy(this, __tsan_mutex_not_static);
#endif
  }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    tsanPreLock();
    mu_.Lock();
    tsanPostLock();
  }
  void Unlock() ABSL_UNLOCK_FUNCTION() {
    tsanPreUnlock();
    mu_.Unlock();
    tsanPostUnlock();
  }
  void AssertHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK() { mu_.AssertHeld(); }

 private:
  friend class CondVar;

  void tsanPreLock() {
#ifdef MQ_INTERNAL_TSAN
    __tsan_mutex_pre_lock(this, 0);
#endif
  }
  void tsanPostLock() {
#ifdef MQ_INTERNAL_TSAN
    __tsan_mutex_post_lock(this, 0, 0);
#endif
  }
  void tsanPreUnlock() {
#ifdef MQ_INTERNAL_TSAN
    __tsan_mutex_pre_unlock(this, 0);
#endif
  }
  void tsanPostUnlock() {
#ifdef MQ_INTERNAL_TSAN
    __tsan_mutex_post_unlock(this, 0);
#endif
  }

  absl::Mutex mu_;
};

// Holds a Mutex for its own lifetime.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A condition variable used with Mutex. Every wait has a deadline: callers
// loop on their own condition. Thread-safe.
class CondVar {
 public:
  // Releases `mu`, waits for a signal or `deadline`, and takes `mu` again.
  // Returns true when the deadline passed (spurious wake-ups are possible).
  bool WaitWithDeadline(Mutex* mu, absl::Time deadline) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    mu->tsanPreUnlock();
    mu->tsanPostUnlock();
    const bool timedOut = cv_.WaitWithDeadline(&mu->mu_, deadline);
    mu->tsanPreLock();
    mu->tsanPostLock();
    return timedOut;
  }
  bool WaitWithTimeout(Mutex* mu, absl::Duration timeout) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return WaitWithDeadline(mu, absl::Now() + timeout);
  }
  void Signal() { cv_.Signal(); }
  void SignalAll() { cv_.SignalAll(); }

 private:
  absl::CondVar cv_;
};

}  // namespace mq::internal

#endif  // SDK_MQ_INTERNAL_SYNC_H_
