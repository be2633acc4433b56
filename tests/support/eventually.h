#ifndef TESTS_SUPPORT_EVENTUALLY_H_
#define TESTS_SUPPORT_EVENTUALLY_H_

#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

// The one bound on waiting for something that must happen: long enough for
// a loaded machine under a sanitizer. A wait that runs out is a failure,
// never a measurement.
inline constexpr std::chrono::seconds kEventually{60};

// Polls `condition` until it holds; false when kEventually passed first.
inline bool Eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + kEventually;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_EVENTUALLY_H_
