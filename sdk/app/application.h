#ifndef SDK_APP_APPLICATION_H_
#define SDK_APP_APPLICATION_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <absl/base/thread_annotations.h>

#include "sdk/app/app_metrics.h"
#include "sdk/app/value_cache.h"
#include "sdk/config/config.h"
#include "sdk/driver/app.h"
#include "sdk/link/client.h"
#include "sdk/metrics/http_endpoint.h"
#include "sdk/metrics/registry.h"
#include "sdk/mq/mq.h"
#include "sdk/sync/mutex.h"

namespace driver {

// app is the SDK's implementation of App: it owns the message queue, the
// platform link and the previous-value store, writes points, warnings and
// log lines to the queue and forwards events, command logs, table data and
// device look-ups to the link. One per process. Thread-safe.
class app final : public App {
 public:
  // Builds the application object from `cfg` (identity checks, a log file
  // that cannot be written, logging, `config_warnings` as WARN records, the
  // masked configuration at debug level, the hosts that do not resolve as
  // ERROR records, the message queue). Failures are returned with the text
  // the process prints and the exit status in `exit_status`.
  static errors::Result<std::unique_ptr<app>> Create(Config& cfg, int* exit_status,
                                                     const std::vector<std::string>& config_warnings = {});

  // An application object over an existing queue, without the start-up
  // steps (identity, logging): for benchmarks and tools that bring their own.
  static std::unique_ptr<app> WithQueue(std::unique_ptr<mq::MQ> queue);

  ~app() override;

  // Starts the platform link for `driver` and returns at once; an error
  // when its connection thread cannot start. With metrics.listen set, the
  // metrics endpoint starts first (one that cannot listen is an ERROR
  // line, and the process goes on without it).
  errors::Error Launch(std::shared_ptr<Driver> driver);
  // The orderly teardown: the metrics endpoint, the driver's Stop (a
  // failure is logged), the link, then the queue.
  void Shutdown();

  // App.
  errors::Error FindDevice(const context::Context& ctx, const std::string& table, const std::string& id,
                           entity::Dynamic* result) override;
  std::string GetProjectId() const override;
  void LogDebug(const std::string& table, const std::string& id, const entity::Dynamic& message) override;
  void LogError(const std::string& table, const std::string& id, const entity::Dynamic& message) override;
  void LogInfo(const std::string& table, const std::string& id, const entity::Dynamic& message) override;
  void LogWarn(const std::string& table, const std::string& id, const entity::Dynamic& message) override;
  errors::Error RunLog(const context::Context& ctx, const entity::Log& log) override;
  [[noreturn]] void Start(std::shared_ptr<Driver> driver) override;
  errors::Error UpdateTableData(const context::Context& ctx, const std::string& table, const std::string& id,
                                const entity::DynamicMap& data) override;
  errors::Error WriteEvent(const context::Context& ctx, const entity::Event& event) override;
  errors::Error WritePoints(const entity::Point& point) override;
  void WritePointsAsync(const entity::Point& point, std::function<void(errors::Error)> done) override;
  errors::Error WriteWarning(const entity::Warn& warn) override;
  errors::Error WriteWarningRecovery(const std::string& table, const std::string& id,
                                     const entity::WarnRecovery& recovery) override;

  // Publishes a log line object on "logs" followed by `topic`.
  void Log(const std::string& topic, const entity::Dynamic& message);

  // The per-point pipeline, once the table is known: the message's topic
  // and JSON, or why there is none.
  struct Prepared {
    std::vector<std::string> topic;
    std::string payload;
  };
  errors::Result<Prepared> preparePoint(const context::Context& ctx, const std::string& table,
                                        const entity::Point& point);
  errors::Error writePoints(const context::Context& ctx, const std::string& table, const entity::Point& point);

  // The broker's answers that complete point publishes, for a driver whose
  // receiving threads wait on sockets anyway (see mq::MQ::Completions);
  // null when the queue offers none. Lives as long as this object.
  mq::CompletionSource* Completions() { return mq_->Completions(); }

  // The link, once Launch has run (for tests and tools).
  Client* link();
  // The metrics endpoint's port, 0 when none listens (for tests).
  int MetricsPort() const;

 private:
  explicit app(std::unique_ptr<mq::MQ> queue);

  // The table of a record that came without one.
  errors::Result<std::string> resolveTable(const std::string& table, const std::string& device);
  void publishLogLine(std::vector<std::string> topic, const entity::Dynamic& message);
  std::shared_ptr<Client> client() const;

  std::unique_ptr<mq::MQ> mq_;
  ValueCache cacheValue_;
  PointCounters pointCounters_;

  mutable concurrent::Mutex mu_;
  std::shared_ptr<Client> cli_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<Driver> driver_ ABSL_GUARDED_BY(mu_);
  std::unique_ptr<metrics::HttpEndpoint> metricsEndpoint_ ABSL_GUARDED_BY(mu_);
};

// Builds the application object from Cfg (see app::Create); on failure
// prints the reason on standard error and ends the process with its exit
// status.
std::unique_ptr<app> NewApp(const std::vector<std::string>& config_warnings = {});

}  // namespace driver

#endif  // SDK_APP_APPLICATION_H_
