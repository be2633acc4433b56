#ifndef DRIVERS_COAP_SERVICES_SCRIPT_COUNTERS_H_
#define DRIVERS_COAP_SERVICES_SCRIPT_COUNTERS_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "sdk/metrics/histogram.h"

namespace services {

// Calls of parse functions over the life of the driver: how many, how many
// failed (an exception, a result that cannot be encoded, a time-out), how
// many of those ran past the time limit, and how long they took.
// Lock-free; safe from any thread.
struct ScriptCounters {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> failures{0};
  std::atomic<uint64_t> timeouts{0};
  metrics::Histogram latency;
};

}  // namespace services

#endif  // DRIVERS_COAP_SERVICES_SCRIPT_COUNTERS_H_
