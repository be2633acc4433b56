#ifndef SDK_METRICS_HTTP_ENDPOINT_H_
#define SDK_METRICS_HTTP_ENDPOINT_H_

#include <memory>
#include <string>

#include "sdk/errors/result.h"
#include "sdk/metrics/registry.h"

class CivetServer;

namespace metrics {

// An HTTP server for operators and their tools, on its own threads (two):
//   GET /metrics  the registry's families in the Prometheus text format;
//   GET /healthz  200 "ok" while the process serves requests at all;
//   GET /readyz   200 "ready", or 503 with one line per failing readiness
//                 check.
// Anything else is 404. Requests are small and answered at once; a client
// that sends nothing is dropped after 5 s. Destruction stops the server
// and waits for requests in progress.
class HttpEndpoint {
 public:
  // Listens on `listen` ("host:port"; port 0 lets the system choose).
  // Fails with "metrics.listen <listen>: <why>" when it cannot.
  static errors::Result<std::unique_ptr<HttpEndpoint>> Start(const std::string& listen,
                                                            std::shared_ptr<const Registry> registry);
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // The bound port.
  int Port() const { return port_; }

  struct Handlers;

 private:
  HttpEndpoint() = default;
  std::unique_ptr<Handlers> handlers_;
  std::unique_ptr<CivetServer> server_;
  int port_ = 0;
};

}  // namespace metrics

#endif  // SDK_METRICS_HTTP_ENDPOINT_H_
