#include "sdk/metrics/histogram.h"

#include <algorithm>
#include <limits>

namespace metrics {

const std::vector<double>& LatencyBuckets() {
  static const auto* const buckets =
      new std::vector<double>{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                              0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,     10};
  return *buckets;
}

namespace {

std::vector<int64_t> toNanos(const std::vector<double>& bounds) {
  std::vector<int64_t> nanos;
  nanos.reserve(bounds.size());
  for (double b : bounds) nanos.push_back(static_cast<int64_t>(b * 1e9));
  return nanos;
}

}  // namespace

Histogram::Histogram(std::vector<double> upper_bounds)
    : bounds_(std::move(upper_bounds)),
      boundNanos_(toNanos(bounds_)),
      counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(std::chrono::nanoseconds duration) {
  const int64_t nanos = std::max<int64_t>(duration.count(), 0);
  // The first bucket whose bound is at least the value ("le").
  const size_t at = static_cast<size_t>(std::lower_bound(boundNanos_.begin(), boundNanos_.end(), nanos) -
                                        boundNanos_.begin());
  counts_[at].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(static_cast<uint64_t>(nanos), std::memory_order_relaxed);
}

prometheus::ClientMetric::Histogram Histogram::Snapshot() const {
  prometheus::ClientMetric::Histogram out;
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    out.bucket.push_back({cumulative, i < bounds_.size() ? bounds_[i] : std::numeric_limits<double>::infinity()});
  }
  out.sample_count = cumulative;
  out.sample_sum = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  return out;
}

}  // namespace metrics
