#ifndef TOOLS_SIMULATOR_SIMULATOR_H_
#define TOOLS_SIMULATOR_SIMULATOR_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <absl/base/thread_annotations.h>
#include <grpcpp/server.h>
#include <nlohmann/json.hpp>

#include "driver/driver.grpc.pb.h"
#include "sdk/errors/result.h"
#include "sdk/sync/mutex.h"

namespace simulator {

// A stand-in for the platform's driver-management service, for local runs
// and tests. It answers health checks with a chosen status, accepts the
// seven request streams, sends a start request with the configured
// configuration on every start stream that opens, sends other requests on
// demand, answers the unary calls with a chosen response, and records every
// stream opening, answer and call as one JSON event. It can be stopped and
// started again on the same port. Thread-safe.
class PlatformSimulator {
 public:
  PlatformSimulator();
  ~PlatformSimulator();

  // Listens on 127.0.0.1:`port` (0 picks a free port).
  errors::Error Start(int port = 0);
  // Stops listening and ends every open stream.
  void Stop();
  int port() const;

  // What health checks answer.
  void SetHealth(driver::HealthCheckResponse response);
  // What Event, CommandLog, UpdateTableData and FindTableData answer.
  void SetUnaryResponse(driver::Response response);
  // The configuration sent on every start stream when it opens; empty sends
  // nothing.
  void SetStartConfig(std::string config_json);

  // Streams of `kind` are refused (answered with an error at once) while
  // set; an empty kind refuses none.
  void RefuseStream(std::string kind);

  // Sends a request on every open stream of its kind; returns how many
  // streams it was sent on.
  int Send(const driver::SchemaRequest& r);
  int Send(const driver::StartRequest& r);
  int SendRun(const driver::RunRequest& r);
  int SendWriteTag(const driver::RunRequest& r);
  int Send(const driver::BatchRunRequest& r);
  int Send(const driver::Debug& r);
  int Send(const driver::HttpProxyRequest& r);

  // Streams open right now by kind ("schema", "start", "run", "writeTag",
  // "batchRun", "debug", "httpProxy").
  int OpenStreams(const std::string& kind) const;
  int OpenStreams() const;

  // Every event so far, oldest first, and a wait for one that matches.
  std::vector<nlohmann::json> Events() const;
  bool WaitForEvent(const std::function<bool(const nlohmann::json&)>& match,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Called with every event as it happens (for the command-line tool).
  void OnEvent(std::function<void(const nlohmann::json&)> sink);

  class Service;

 private:
  friend class Service;
  void Record(nlohmann::json event);

  std::unique_ptr<Service> service_;
  mutable concurrent::Mutex mu_;
  std::unique_ptr<grpc::Server> server_ ABSL_GUARDED_BY(mu_);
  int port_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<nlohmann::json> events_ ABSL_GUARDED_BY(mu_);
  std::function<void(const nlohmann::json&)> sink_ ABSL_GUARDED_BY(mu_);
};

}  // namespace simulator

#endif  // TOOLS_SIMULATOR_SIMULATOR_H_
