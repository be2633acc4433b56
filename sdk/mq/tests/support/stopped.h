#ifndef SDK_MQ_TESTS_SUPPORT_STOPPED_H_
#define SDK_MQ_TESTS_SUPPORT_STOPPED_H_

// For tests that freeze a broker with SIGSTOP: the signal is only queued
// when kill returns, and a broker thread that is running may still answer
// a request or two before it stops. A test that sends after the freeze
// waits until the kernel reports the process stopped.

#include <sys/types.h>

#include <chrono>

#include "tests/support/eventually.h"

namespace mq::testing {

// Waits until process `pid` is stopped by a signal (state T in
// /proc/<pid>/stat); false when `bound` passes first or there is no such
// process.
bool WaitUntilStopped(pid_t pid, std::chrono::nanoseconds bound = testing_support::kEventually);

}  // namespace mq::testing

#endif  // SDK_MQ_TESTS_SUPPORT_STOPPED_H_
