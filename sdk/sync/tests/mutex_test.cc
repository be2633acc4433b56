#include "sdk/sync/mutex.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace concurrent {
namespace {

using namespace std::chrono_literals;

struct Shared {
  Mutex mu;
  int value ABSL_GUARDED_BY(mu) = 0;
};

TEST(MutexTest, AwaitWakesWhenAnotherThreadChangesTheState) {
  Shared s;
  std::thread writer([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(5ms);
      MutexLock l(&s.mu);
      ++s.value;
    }
  });
  {
    MutexLock l(&s.mu);
    auto three = [&s]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) { return s.value == 3; };
    s.mu.Await(Condition(&three));
    EXPECT_EQ(s.value, 3);
  }
  writer.join();
}

TEST(MutexTest, AwaitWithTimeoutReportsWhetherTheConditionHolds) {
  Shared s;
  MutexLock l(&s.mu);
  auto positive = [&s]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) { return s.value > 0; };
  EXPECT_FALSE(s.mu.AwaitWithTimeout(Condition(&positive), 10ms));
  s.value = 1;
  EXPECT_TRUE(s.mu.AwaitWithTimeout(Condition(&positive), 0ms));
  bool flag = true;
  EXPECT_TRUE(s.mu.AwaitWithTimeout(Condition(&flag), 0ms));
}

TEST(MutexTest, CondVarWakesAWaiterAndTimesOut) {
  Shared s;
  CondVar cv;
  std::thread signaller([&] {
    MutexLock l(&s.mu);
    s.value = 7;
    cv.SignalAll();
  });
  {
    MutexLock l(&s.mu);
    while (s.value != 7) cv.Wait(&s.mu);
    EXPECT_TRUE(cv.WaitWithTimeout(&s.mu, 5ms));
  }
  signaller.join();
}

}  // namespace
}  // namespace concurrent
