#include "sdk/metrics/http_endpoint.h"

#include <CivetServer.h>

#include <exception>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "sdk/errors/error.h"
#include "sdk/logger/logger.h"

namespace metrics {

namespace {

void Reply(mg_connection* conn, int status, std::string_view content_type, std::string_view body) {
  const char* reason = status == 200 ? "OK" : status == 503 ? "Service Unavailable" : "Not Found";
  mg_printf(conn,
            "HTTP/1.1 %d %s\r\nContent-Type: %.*s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
            "Connection: close\r\n\r\n",
            status, reason, static_cast<int>(content_type.size()), content_type.data(), body.size());
  mg_write(conn, body.data(), body.size());
}

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kExposition = "text/plain; version=0.0.4; charset=utf-8";

// One handler per path; civetweb calls them on its own threads.
class Page final : public CivetHandler {
 public:
  enum class Kind { kMetrics, kHealth, kReady };
  Page(Kind kind, std::shared_ptr<const Registry> registry) : kind_(kind), registry_(std::move(registry)) {}

  bool handleGet(CivetServer*, mg_connection* conn) override {
    switch (kind_) {
      case Kind::kMetrics:
        Reply(conn, 200, kExposition, registry_->Scrape());
        break;
      case Kind::kHealth:
        Reply(conn, 200, kText, "ok\n");
        break;
      case Kind::kReady: {
        std::vector<std::string> why = registry_->NotReady();
        if (why.empty()) {
          Reply(conn, 200, kText, "ready\n");
        } else {
          Reply(conn, 503, kText, fmt::format("not ready:\n{}\n", fmt::join(why, "\n")));
        }
        break;
      }
    }
    return true;
  }

 private:
  const Kind kind_;
  const std::shared_ptr<const Registry> registry_;
};

// civetweb's own messages (a request it could not read, say) go to the log
// at debug level instead of standard error.
int LogMessage(const mg_connection*, const char* message) {
  logger::Debugf("metrics: {}", message);
  return 1;
}

}  // namespace

struct HttpEndpoint::Handlers {
  Handlers(std::shared_ptr<const Registry> registry)
      : metrics(Page::Kind::kMetrics, registry), health(Page::Kind::kHealth, registry),
        ready(Page::Kind::kReady, registry) {}
  Page metrics;
  Page health;
  Page ready;
  CivetCallbacks callbacks{};
};

errors::Result<std::unique_ptr<HttpEndpoint>> HttpEndpoint::Start(const std::string& listen,
                                                                 std::shared_ptr<const Registry> registry) {
  std::unique_ptr<HttpEndpoint> endpoint(new HttpEndpoint());
  endpoint->handlers_ = std::make_unique<Handlers>(registry);
  endpoint->handlers_->callbacks.log_message = LogMessage;
  const std::vector<std::string> options = {
      "listening_ports", listen, "num_threads", "2", "request_timeout_ms", "5000",
      "enable_keep_alive", "no",
  };
  // The server's constructor reports a failure (the port taken, an address
  // that does not parse) by throwing; it stays here.
  try {
    endpoint->server_ = std::make_unique<CivetServer>(options, &endpoint->handlers_->callbacks);
  } catch (const std::exception& e) {
    return errors::Errorf("metrics.listen {}: {}", listen, e.what());
  }
  if (endpoint->server_->getContext() == nullptr) {
    return errors::Errorf("metrics.listen {}: the server did not start", listen);
  }
  endpoint->server_->addHandler("/metrics", endpoint->handlers_->metrics);
  endpoint->server_->addHandler("/healthz", endpoint->handlers_->health);
  endpoint->server_->addHandler("/readyz", endpoint->handlers_->ready);
  std::vector<int> ports = endpoint->server_->getListeningPorts();
  endpoint->port_ = ports.empty() ? 0 : ports.front();
  return endpoint;
}

HttpEndpoint::~HttpEndpoint() {
  if (server_) server_->close();
}

}  // namespace metrics
