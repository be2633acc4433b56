#include "sdk/pool/worker_pool.h"

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/pool/internal/start.h"
#include "sdk/sync/mutex.h"

namespace pool {
namespace {

using namespace std::chrono_literals;

// Long enough for anything a loaded machine or a sanitizer throws at us; a
// wait that runs out is a failure, never a measurement.
constexpr auto kBound = 30s;

// A count that tests wait on: tasks bump it, the test waits until it
// reaches a value. Thread-safe.
class Count {
 public:
  void Add() {
    concurrent::MutexLock lock(&mu_);
    ++n_;
  }
  int Get() const {
    concurrent::MutexLock lock(&mu_);
    return n_;
  }
  // True once the count is at least `n`; false if that took longer than kBound.
  bool WaitFor(int n) const {
    concurrent::MutexLock lock(&mu_);
    auto reached = [this, n]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return n_ >= n; };
    return mu_.AwaitWithTimeout(concurrent::Condition(&reached), kBound);
  }

 private:
  mutable concurrent::Mutex mu_;
  int n_ ABSL_GUARDED_BY(mu_) = 0;
};

// Holds tasks until opened. Thread-safe.
class Gate {
 public:
  void Open() {
    concurrent::MutexLock lock(&mu_);
    open_ = true;
  }
  // Waits until open (at most kBound).
  void Pass() const {
    concurrent::MutexLock lock(&mu_);
    mu_.AwaitWithTimeout(concurrent::Condition(&open_), kBound);
  }

 private:
  mutable concurrent::Mutex mu_;
  bool open_ ABSL_GUARDED_BY(mu_) = false;
};

// The distinct threads that ran tasks. Thread-safe.
class Threads {
 public:
  void Add(std::thread::id id) {
    concurrent::MutexLock lock(&mu_);
    ids_.insert(id);
  }
  size_t Distinct() const {
    concurrent::MutexLock lock(&mu_);
    return ids_.size();
  }

 private:
  mutable concurrent::Mutex mu_;
  std::set<std::thread::id> ids_ ABSL_GUARDED_BY(mu_);
};

std::unique_ptr<WorkerPool> MustStart(int threads, size_t queue_length) {
  auto pool = WorkerPool::Start({"test", threads, queue_length});
  EXPECT_TRUE(pool.ok()) << pool.error().message();
  return pool.ok() ? std::move(pool).value() : nullptr;
}

TEST(WorkerPoolTest, OptionsOutOfRangeStartNothing) {
  struct Case {
    int threads;
    size_t queue_length;
    const char* error;
  } const kCases[] = {
      {0, 1, "pool p: threads must be at least 1, not 0"},
      {-3, 1, "pool p: threads must be at least 1, not -3"},
      {1, 0, "pool p: queue length must be at least 1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, queue " << c.queue_length);
    auto pool = WorkerPool::Start({"p", c.threads, c.queue_length});
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(pool.error().message(), c.error);
  }
}

// With every thread held by a task, one more task waits in the queue: the
// pool runs exactly `threads` tasks at once.
TEST(WorkerPoolTest, StartsExactlyTheThreadsAsked) {
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    auto pool = MustStart(threads, 4);
    ASSERT_NE(pool, nullptr);
    Gate gate;
    Count started;
    Threads seen;
    for (int i = 0; i < threads + 1; ++i) {
      ASSERT_TRUE(pool->TrySubmit([&] {
        seen.Add(std::this_thread::get_id());
        started.Add();
        gate.Pass();
      }));
    }
    ASSERT_TRUE(started.WaitFor(threads));
    EXPECT_EQ(pool->Queued(), 1u);  // the extra task has no thread to run on
    EXPECT_EQ(started.Get(), threads);
    gate.Open();
    ASSERT_TRUE(started.WaitFor(threads + 1));
    pool->Stop();
    EXPECT_EQ(seen.Distinct(), static_cast<size_t>(threads));
  }
}

// The system refuses the third thread: Start fails with that error and the
// two threads it did start have ended before it returns.
TEST(WorkerPoolTest, AThreadTheSystemRefusesFailsStartAndStopsTheOthers) {
  std::atomic<int> spawned{0};
  std::atomic<int> ended{0};
  internal::Spawner refuse_third = [&](std::function<void()> body) -> errors::Result<std::thread> {
    if (++spawned == 3) return errors::New("Resource temporarily unavailable");
    return std::thread([body = std::move(body), &ended] {
      body();
      ++ended;
    });
  };
  auto pool = internal::StartAccess::Start({"refused", 4, 8}, refuse_third);
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().message(), "pool refused: cannot start thread 3 of 4: Resource temporarily unavailable");
  EXPECT_EQ(pool.error().Cause().message(), "Resource temporarily unavailable");
  EXPECT_EQ(spawned.load(), 3);
  EXPECT_EQ(ended.load(), 2);
}

TEST(WorkerPoolTest, AFullQueueRefusesWithoutBlockingAndCounts) {
  auto pool = MustStart(1, 2);
  ASSERT_NE(pool, nullptr);
  Gate gate;
  Count started;
  Count ran;
  ASSERT_TRUE(pool->TrySubmit([&] {
    started.Add();
    gate.Pass();
    ran.Add();
  }));
  ASSERT_TRUE(started.WaitFor(1));  // the thread is busy; the queue is empty
  EXPECT_TRUE(pool->TrySubmit([&] { ran.Add(); }));
  EXPECT_TRUE(pool->TrySubmit([&] { ran.Add(); }));
  bool refused_ran = false;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(pool->TrySubmit([&] { refused_ran = true; }));
  EXPECT_EQ(pool->Queued(), 2u);
  EXPECT_EQ(pool->Refused(), 5u);

  gate.Open();
  ASSERT_TRUE(ran.WaitFor(3));
  EXPECT_TRUE(pool->TrySubmit([&] { ran.Add(); }));  // room again
  pool->Stop();
  EXPECT_EQ(ran.Get(), 4);
  EXPECT_FALSE(refused_ran);
  EXPECT_EQ(pool->Refused(), 5u);
}

TEST(WorkerPoolTest, AnEmptyTaskIsRefused) {
  auto pool = MustStart(1, 1);
  ASSERT_NE(pool, nullptr);
  EXPECT_FALSE(pool->TrySubmit(std::function<void()>()));
  EXPECT_EQ(pool->Refused(), 1u);
  EXPECT_EQ(pool->Queued(), 0u);
}

// Stop waits for the queued tasks, not only the running one, then refuses.
TEST(WorkerPoolTest, StopDrainsTheQueueThenRefuses) {
  auto pool = MustStart(1, 1000);
  ASSERT_NE(pool, nullptr);
  Gate gate;
  Count started;
  Count ran;
  ASSERT_TRUE(pool->TrySubmit([&] {
    started.Add();
    gate.Pass();
    ran.Add();
  }));
  ASSERT_TRUE(started.WaitFor(1));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool->TrySubmit([&] { ran.Add(); }));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    pool->Stop();
    stopped = true;
  });
  // Stop refuses new work at once, while the queued tasks still wait (the
  // queue has room for far more than the few accepted before Stop begins).
  int accepted_late = 0;
  while (pool->TrySubmit([&] { ran.Add(); })) {
    ++accepted_late;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(stopped.load());
  gate.Open();
  stopper.join();
  EXPECT_EQ(ran.Get(), 6 + accepted_late);
  EXPECT_EQ(pool->Queued(), 0u);

  pool->Stop();  // again: nothing to do
  EXPECT_FALSE(pool->TrySubmit([&] { ran.Add(); }));
  EXPECT_EQ(ran.Get(), 6 + accepted_late);
}

// The destructor stops the pool, and the tasks queued before still run.
TEST(WorkerPoolTest, DestructionDrains) {
  Count ran;
  {
    auto pool = MustStart(2, 16);
    ASSERT_NE(pool, nullptr);
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(pool->TrySubmit([&] { ran.Add(); }));
  }
  EXPECT_EQ(ran.Get(), 16);
}

TEST(WorkerPoolTest, AThrowingTaskDoesNotEndItsThread) {
  auto pool = MustStart(1, 8);
  ASSERT_NE(pool, nullptr);
  std::thread::id first;
  std::thread::id last;
  Count ran;
  ASSERT_TRUE(pool->TrySubmit([&] {
    first = std::this_thread::get_id();
    ran.Add();
    throw std::runtime_error("boom");
  }));
  ASSERT_TRUE(pool->TrySubmit([&] {
    ran.Add();
    throw 42;  // not an exception class
  }));
  ASSERT_TRUE(pool->TrySubmit([&] {
    last = std::this_thread::get_id();
    ran.Add();
  }));
  pool->Stop();
  EXPECT_EQ(ran.Get(), 3);
  EXPECT_EQ(first, last);
}

// A task that stops its own pool neither deadlocks nor aborts: the pool
// refuses new work at once, still drains, and the destructor joins.
TEST(WorkerPoolTest, StopFromATaskOfThePool) {
  Count ran;
  Gate gate;
  Count stopped;  // outlives the pool, whose destructor joins the task
  {
    auto pool = MustStart(2, 4);
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(pool->TrySubmit([&] {
      gate.Pass();
      pool->Stop();
      stopped.Add();
    }));
    ASSERT_TRUE(pool->TrySubmit([&] { ran.Add(); }));
    gate.Open();
    ASSERT_TRUE(stopped.WaitFor(1));
    EXPECT_FALSE(pool->TrySubmit([&] { ran.Add(); }));
  }
  EXPECT_EQ(ran.Get(), 1);
}

// Many submitters against a concurrent Stop: every task is either refused
// or run exactly once, never lost.
TEST(WorkerPoolTest, ConcurrentSubmittersAndStopLoseNothing) {
  auto pool = MustStart(3, 64);
  ASSERT_NE(pool, nullptr);
  constexpr int kSubmitters = 4;
  constexpr int kEach = 2000;
  std::atomic<int> accepted{0};
  std::atomic<int> ran{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (pool->TrySubmit([&] { ++ran; })) ++accepted;
      }
      ++finished;
    });
  }
  std::thread stopper([&] {
    while (accepted.load() < 100 && finished.load() < kSubmitters) std::this_thread::yield();
    pool->Stop();
  });
  for (std::thread& t : submitters) t.join();
  stopper.join();
  EXPECT_EQ(ran.load(), accepted.load());
  EXPECT_EQ(static_cast<uint64_t>(accepted.load()) + pool->Refused(), uint64_t{kSubmitters * kEach});
}

}  // namespace
}  // namespace pool
