#ifndef SDK_METRICS_HISTOGRAM_H_
#define SDK_METRICS_HISTOGRAM_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <prometheus/client_metric.h>

namespace metrics {

// Upper bounds, in seconds, for latencies from 100 µs to 10 s.
const std::vector<double>& LatencyBuckets();

// A histogram of durations that the hot path records into without a lock:
// an observation is three relaxed atomic additions. A snapshot taken while
// observations go on may count one in its total and not yet in its bucket
// (or the other way round); the next snapshot agrees again. Thread-safe.
class Histogram {
 public:
  // `upper_bounds` in seconds, ascending; a last bucket (+Inf) is added.
  explicit Histogram(std::vector<double> upper_bounds = LatencyBuckets());

  void Observe(std::chrono::nanoseconds duration);

  // Cumulative buckets, count and sum (seconds), as the text format wants.
  prometheus::ClientMetric::Histogram Snapshot() const;

 private:
  const std::vector<double> bounds_;
  const std::vector<int64_t> boundNanos_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // one per bound, then +Inf
  std::atomic<uint64_t> sumNanos_{0};
};

}  // namespace metrics

#endif  // SDK_METRICS_HISTOGRAM_H_
