/*
 * Exercises contexts through their public functions: value lookup, cancellation of descendants,
 * deadlines, waiting and callbacks. Timing tests use the real clock, with 10 or 20 ms for the
 * event expected to end a wait and 5 or 10 s as the upper bound.
 */
#include "sdk/context/context.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace context {
namespace {

using namespace std::chrono_literals;

// Keys are compared by address, so it doesn't matter that both hold the same value.
const char kKeyA = 0;
const char kKeyB = 0;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_EQ(bg.Value(&kKeyA), nullptr);
}

TEST(ContextTest, ValuesAreInheritedAndShadowed) {
  Context a = WithValue(Context(), &kKeyA, std::string("a1"));
  Context b = WithValue(a, &kKeyB, std::string("b"));
  Context c = WithValue(b, &kKeyA, std::string("a2"));
  EXPECT_EQ(std::any_cast<std::string>(*b.Value(&kKeyA)), "a1");
  EXPECT_EQ(std::any_cast<std::string>(*c.Value(&kKeyA)), "a2");
  EXPECT_EQ(std::any_cast<std::string>(*c.Value(&kKeyB)), "b");
  EXPECT_EQ(a.Value(&kKeyB), nullptr);
}

TEST(ContextTest, CancelReachesDescendantsButNotDetachedChildren) {
  auto [parent, cancel] = WithCancel(Context());
  // The value node in between shares parent's state, so child registers directly with that state.
  auto [child, child_cancel] = WithCancel(WithValue(parent, &kKeyA, std::string("v")));
  Context detached = WithoutCancel(child);
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().message(), "context canceled");
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(std::any_cast<std::string>(*detached.Value(&kKeyA)), "v");
  child_cancel();  // harmless after the parent's cancel
}

TEST(ContextTest, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  auto [child, child_cancel] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  child_cancel();
}

TEST(ContextTest, DeadlineTakesTheEarlierOfParentAndChild) {
  auto [parent, cancel] = WithTimeout(Context(), 20ms);
  auto [child, child_cancel] = WithTimeout(parent, 10s);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_EQ(child.Err().message(), "context deadline exceeded");
  cancel();
  child_cancel();
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThreadAndRunsCallbacks) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> calls{0};
  auto reg = OnCancel(ctx, [&] { calls++; });
  // The init-capture copies the CancelFunc, as C++17 doesn't let a lambda capture a structured
  // binding by its name alone. The copy cancels the same state.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  // WaitFor can return once the flag is set, before the callbacks have run; joining first makes
  // the count reliable.
  t.join();
  EXPECT_EQ(calls.load(), 1);
  auto late = OnCancel(ctx, [&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(ContextTest, CancelledChildrenAreForgottenByTheParent) {
  auto [parent, cancel] = WithCancel(Context());
  for (int i = 0; i < 1000; ++i) {
    auto [child, child_cancel] = WithCancel(parent);
    // Takes the child out of parent's map at once; the state's destructor then detaches again and
    // finds nothing to erase.
    child_cancel();
  }
  cancel();
  EXPECT_TRUE(parent.Done());
}

}  // namespace
}  // namespace context
