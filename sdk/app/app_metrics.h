#ifndef SDK_APP_APP_METRICS_H_
#define SDK_APP_APP_METRICS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "sdk/errors/error.h"
#include "sdk/metrics/histogram.h"
#include "sdk/metrics/registry.h"
#include "sdk/mq/mq.h"

namespace driver {

class Client;

// What the point writer counts: points published and failed, and how long
// a publish took from hand-over to the broker's answer. Lock-free; safe
// from any thread.
class PointCounters {
 public:
  void Record(std::chrono::steady_clock::time_point began, const errors::Error& outcome) {
    (outcome.ok() ? published_ : failed_).fetch_add(1, std::memory_order_relaxed);
    latency_.Observe(std::chrono::steady_clock::now() - began);
  }
  // A point that failed before it reached the broker.
  void Refused() { failed_.fetch_add(1, std::memory_order_relaxed); }

  uint64_t Published() const { return published_.load(std::memory_order_relaxed); }
  uint64_t Failed() const { return failed_.load(std::memory_order_relaxed); }
  const metrics::Histogram& Latency() const { return latency_; }

 private:
  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> failed_{0};
  metrics::Histogram latency_;
};

// Adds the application's families (points, broker and platform link state,
// the process's own) and its readiness check (the broker connected, where
// the backend can tell) to `registry`. `link` may be null (no platform
// link). Everything given must outlive the registry's use.
void DescribeAppMetrics(metrics::Registry& registry, std::string broker, const PointCounters& points,
                        const mq::MQ& queue, std::shared_ptr<Client> link);

}  // namespace driver

#endif  // SDK_APP_APP_METRICS_H_
