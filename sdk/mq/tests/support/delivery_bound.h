#ifndef SDK_MQ_TESTS_SUPPORT_DELIVERY_BOUND_H_
#define SDK_MQ_TESTS_SUPPORT_DELIVERY_BOUND_H_

// How long the queue tests wait for anything that crosses a broker before
// they give up.

#include <chrono>

namespace mq::testing {

// Generous: a passing run takes a fraction of it, even on a loaded machine.
inline constexpr std::chrono::seconds kDeliveryBound{60};

}  // namespace mq::testing

#endif  // SDK_MQ_TESTS_SUPPORT_DELIVERY_BOUND_H_
