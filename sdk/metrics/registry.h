#ifndef SDK_METRICS_REGISTRY_H_
#define SDK_METRICS_REGISTRY_H_

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/base/thread_annotations.h>
#include <prometheus/metric_family.h>

#include "sdk/metrics/histogram.h"
#include "sdk/sync/mutex.h"

namespace metrics {

// Adds families to a scrape. Collectors read the counters their module
// keeps already (atomics, snapshots), so the code that counts never takes a
// lock for the metrics.
using Families = std::vector<prometheus::MetricFamily>;
using Collector = std::function<void(Families& out)>;

// A readiness condition: nothing while it holds, else why it does not
// ("broker not connected").
using ReadinessCheck = std::function<std::optional<std::string>()>;

// What the HTTP endpoint serves: the families of every collector and the
// readiness of every check. Collectors and checks are added while the
// process sets up and run on the endpoint's threads at each request; what
// they capture must outlive the endpoint. Thread-safe.
class Registry {
 public:
  void AddCollector(Collector collector) ABSL_LOCKS_EXCLUDED(mu_);
  void AddReadinessCheck(ReadinessCheck check) ABSL_LOCKS_EXCLUDED(mu_);

  // Every collector's families, in the text format.
  std::string Scrape() const ABSL_LOCKS_EXCLUDED(mu_);
  // Why the process is not ready, one reason per failing check (empty:
  // ready).
  std::vector<std::string> NotReady() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  mutable concurrent::Mutex mu_;
  std::vector<Collector> collectors_ ABSL_GUARDED_BY(mu_);
  std::vector<ReadinessCheck> checks_ ABSL_GUARDED_BY(mu_);
};

// Family builders. Each returns the family with one sample, or none for
// Family(); Sample adds one with labels.
prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type);
prometheus::MetricFamily Counter(std::string name, std::string help, double value);
prometheus::MetricFamily Gauge(std::string name, std::string help, double value);
prometheus::MetricFamily HistogramFamily(std::string name, std::string help, const Histogram& histogram);
void Sample(prometheus::MetricFamily& family, std::vector<std::pair<std::string, std::string>> labels, double value);

}  // namespace metrics

#endif  // SDK_METRICS_REGISTRY_H_
