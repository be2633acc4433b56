/*
 * Registers a collector that turns the point counters, the broker link and the platform link into
 * Prometheus families, and a readiness check on the broker. Nothing is sampled at registration:
 * each run of the collector reads the live objects again. The counters and the queue are held by
 * reference, while the link is shared, so the registry keeps the client alive.
 */
#include "sdk/app/app_metrics.h"

#include <optional>

#include "sdk/link/client.h"
#include "sdk/metrics/process_metrics.h"
#include "sdk/text/ascii.h"

namespace driver {

namespace {

// Every stream of the link is open: the platform can reach the driver.
constexpr int32_t kStreams = 7;

}  // namespace

void DescribeAppMetrics(metrics::Registry& registry, std::string broker, const PointCounters& points,
                        const mq::MQ& queue, std::shared_ptr<Client> link) {
  // Lower-cased before either lambda copies it, so the metric labels and the readiness message
  // spell the broker alike: "MQTT" becomes "mqtt".
  broker = text::AsciiLower(broker);
  registry.AddCollector([broker, &points, &queue, link](metrics::Families& out) {
    auto published = metrics::Family("driver_points_published_total", "Points the broker took.",
                                     prometheus::MetricType::Counter);
    metrics::Sample(published, {{"broker", broker}}, static_cast<double>(points.Published()));
    out.push_back(std::move(published));
    auto failed = metrics::Family("driver_points_failed_total",
                                  "Points not published (refused before the broker, or failed there).",
                                  prometheus::MetricType::Counter);
    metrics::Sample(failed, {{"broker", broker}}, static_cast<double>(points.Failed()));
    out.push_back(std::move(failed));
    prometheus::MetricFamily latency = metrics::HistogramFamily(
        "driver_publish_duration_seconds", "From a point's hand-over to the broker's answer.", points.Latency());
    // The family is built without labels, so the broker label is added to its first metric
    // afterwards.
    latency.metric.front().label.push_back({"broker", broker});
    out.push_back(std::move(latency));
    // A queue that cannot tell its state leaves the family out instead of reporting 0.
    if (std::optional<bool> up = queue.Connected()) {
      auto connected = metrics::Family("driver_broker_connected", "1 while the link to the broker is up.",
                                       prometheus::MetricType::Gauge);
      metrics::Sample(connected, {{"broker", broker}}, *up ? 1 : 0);
      out.push_back(std::move(connected));
    }
    if (link) {
      // Read once so that both gauges agree: 6 streams give open 6 and connected 0, 7 give
      // connected 1.
      const int32_t streams = link->StreamCount();
      out.push_back(metrics::Gauge("driver_platform_streams_open", "Request streams open to the platform.",
                                   streams));
      out.push_back(metrics::Gauge("driver_platform_connected", "1 while every request stream to the platform is open.",
                                   streams >= kStreams ? 1 : 0));
      out.push_back(metrics::Counter("driver_platform_requests_rejected_total",
                                     "Platform requests refused because too many were in progress.",
                                     static_cast<double>(link->RejectedRequests())));
    }
    metrics::CollectProcess(out);
  });
  registry.AddReadinessCheck([&queue, broker]() -> std::optional<std::string> {
    // An unknown state counts as ready. The platform link has no say here.
    if (queue.Connected().value_or(true)) return std::nullopt;
    return broker + " broker not connected";
  });
}

}  // namespace driver
