#include "sdk/metrics/registry.h"

#include <prometheus/text_serializer.h>

namespace metrics {

void Registry::AddCollector(Collector collector) {
  concurrent::MutexLock l(&mu_);
  collectors_.push_back(std::move(collector));
}

void Registry::AddReadinessCheck(ReadinessCheck check) {
  concurrent::MutexLock l(&mu_);
  checks_.push_back(std::move(check));
}

std::string Registry::Scrape() const {
  Families families;
  {
    concurrent::MutexLock l(&mu_);
    for (const Collector& collect : collectors_) collect(families);
  }
  return prometheus::TextSerializer().Serialize(families);
}

std::vector<std::string> Registry::NotReady() const {
  std::vector<std::string> reasons;
  concurrent::MutexLock l(&mu_);
  for (const ReadinessCheck& check : checks_) {
    if (std::optional<std::string> why = check()) reasons.push_back(std::move(*why));
  }
  return reasons;
}

prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type) {
  prometheus::MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  return family;
}

void Sample(prometheus::MetricFamily& family, std::vector<std::pair<std::string, std::string>> labels,
            double value) {
  prometheus::ClientMetric metric;
  for (auto& [name, text] : labels) metric.label.push_back({std::move(name), std::move(text)});
  if (family.type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(std::move(metric));
}

prometheus::MetricFamily Counter(std::string name, std::string help, double value) {
  prometheus::MetricFamily family = Family(std::move(name), std::move(help), prometheus::MetricType::Counter);
  Sample(family, {}, value);
  return family;
}

prometheus::MetricFamily Gauge(std::string name, std::string help, double value) {
  prometheus::MetricFamily family = Family(std::move(name), std::move(help), prometheus::MetricType::Gauge);
  Sample(family, {}, value);
  return family;
}

prometheus::MetricFamily HistogramFamily(std::string name, std::string help, const Histogram& histogram) {
  prometheus::MetricFamily family = Family(std::move(name), std::move(help), prometheus::MetricType::Histogram);
  prometheus::ClientMetric metric;
  metric.histogram = histogram.Snapshot();
  family.metric.push_back(std::move(metric));
  return family;
}

}  // namespace metrics
