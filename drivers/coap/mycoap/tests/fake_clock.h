#ifndef DRIVERS_COAP_MYCOAP_TESTS_FAKE_CLOCK_H_
#define DRIVERS_COAP_MYCOAP_TESTS_FAKE_CLOCK_H_

#include <chrono>
#include <functional>

namespace mycoap::test {

// A clock that moves only when told to.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::function<std::chrono::steady_clock::time_point()> Fn() {
    return [this] { return now; };
  }
};

}  // namespace mycoap::test

#endif  // DRIVERS_COAP_MYCOAP_TESTS_FAKE_CLOCK_H_
