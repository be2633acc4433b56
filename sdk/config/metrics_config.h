#ifndef SDK_CONFIG_METRICS_CONFIG_H_
#define SDK_CONFIG_METRICS_CONFIG_H_

#include <string>

namespace driver {

// The `metrics` section: where operators read metrics and health.
struct MetricsConfig {
  // "host:port" of the HTTP endpoint serving /metrics, /healthz and
  // /readyz (key metrics.listen); empty turns it off.
  std::string Listen = "127.0.0.1:9683";
};

}  // namespace driver

#endif  // SDK_CONFIG_METRICS_CONFIG_H_
