#ifndef SDK_POOL_WORKER_POOL_H_
#define SDK_POOL_WORKER_POOL_H_

// A fixed number of threads running tasks from a bounded queue.
//
// Contract:
//  - Start starts exactly `threads` threads, or none: when the system refuses
//    one, the threads already started are stopped and joined, and the error
//    is returned.
//  - TrySubmit never blocks. It refuses a task (returns false, the task is
//    not run, Refused() counts it) when `queueLength` tasks are already
//    waiting for a thread or the pool is stopping. A task taken by a thread
//    no longer counts against the queue.
//  - Each accepted task runs exactly once, on any of the threads. Tasks are
//    taken in the order they were queued, so with one thread they run one
//    after the other in that order. A new task wakes the thread that went
//    idle last: under light load the same few threads keep running, with
//    their caches (and whatever per-thread state a task's code keeps, such
//    as a script engine entered last by that thread) still warm.
//  - A task that throws is contained: the exception is logged at error level
//    and the thread goes on with the next task.
//  - Stop refuses new work, lets the threads run every task already queued
//    (drain), then joins them. It returns when the last task has finished, so
//    it takes as long as the queued tasks take: tasks bound their own time.
//    It is idempotent and the destructor calls it. Called from one of the
//    pool's own tasks, Stop only refuses new work and returns: a thread
//    cannot wait for itself, so the threads are joined by the next Stop from
//    outside the pool, at the latest by the destructor. A task must not
//    destroy its own pool.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <absl/base/thread_annotations.h>

#include "sdk/errors/result.h"
#include "sdk/sync/mutex.h"

namespace pool {

namespace internal {
struct StartAccess;
}  // namespace internal

// Thread-safe: every operation may be called from any thread.
class WorkerPool {
 public:
  struct Options {
    // Names the threads ("<name>-<n>", cut to 15 bytes) and the log lines.
    std::string name = "pool";
    // Threads started, at least 1.
    int threads = 1;
    // Tasks that may wait for a free thread, at least 1.
    size_t queueLength = 1;
  };

  // Starts the threads. Fails, with no thread left running, for options out
  // of range or when a thread cannot be created.
  static errors::Result<std::unique_ptr<WorkerPool>> Start(Options options);

  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task` for a thread. Never blocks; false when refused (queue full,
  // pool stopping, or an empty function).
  bool TrySubmit(std::function<void()> task);

  // Refuses new tasks, runs those queued, joins the threads. Idempotent.
  void Stop();

  // Tasks refused so far.
  uint64_t Refused() const;
  // Tasks waiting for a thread now.
  size_t Queued() const;

 private:
  friend struct internal::StartAccess;

  explicit WorkerPool(Options options);

  // The body of thread `index`: takes tasks until stopping with an empty
  // queue.
  void work(int index);
  void runContained(const std::function<void()>& task) const;

  const Options options_;

  // One idle thread's wake-up call. Lives on that thread's stack while it
  // waits; TrySubmit and Stop reach it only through `idle_`, under mu_.
  struct Idle {
    concurrent::CondVar wake;
    bool woken = false;  // guarded by mu_
  };

  mutable concurrent::Mutex mu_;
  std::deque<std::function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  // Threads waiting for a task, the last to go idle at the back.
  std::vector<Idle*> idle_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t refused_ ABSL_GUARDED_BY(mu_) = 0;

  // Serialises starting and joining the threads; never held while taking
  // mu_ would wait for a task.
  concurrent::Mutex threadsMu_ ABSL_ACQUIRED_BEFORE(mu_);
  std::vector<std::thread> threads_ ABSL_GUARDED_BY(threadsMu_);
};

}  // namespace pool

#endif  // SDK_POOL_WORKER_POOL_H_
