/*
 * Runs a gRPC server on the loopback address and turns its traffic into JSON events. The nested
 * Service holds the handlers, the configured answers and the sets of open streams, while
 * PlatformSimulator owns the server, the event list and the sink. Incoming traffic goes from a
 * handler to Record, which stores the event and then calls the sink; outgoing requests go from
 * Send through Broadcast to the open streams. Each class has its own mutex, and Service calls
 * Record without holding its own. Service outlives a Stop and Start, so answers and configuration
 * carry over.
 */
#include "tools/simulator/simulator.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

namespace simulator {

namespace {

// Embeds valid JSON as structure, so {"a":1} shows up as an object in the event; anything else,
// such as the bare word boom, is kept as a string.
nlohmann::json ParseOrText(const std::string& bytes) {
  auto j = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return bytes;
  return j;
}

// These overloads let the Serve template read the payload of any answer type, although some
// messages keep it in message and others in data.
const std::string& Payload(const driver::SchemaResult& a) { return a.message(); }
const std::string& Payload(const driver::StartResult& a) { return a.message(); }
const std::string& Payload(const driver::RunResult& a) { return a.message(); }
const std::string& Payload(const driver::BatchRunResult& a) { return a.message(); }
const std::string& Payload(const driver::Debug& a) { return a.data(); }
const std::string& Payload(const driver::HttpProxyResult& a) { return a.data(); }

}  // namespace

// gRPC may call these handlers from several threads at once, so shared state is touched only under
// mu_. One blocked thread stays inside Serve for as long as its stream is open.
class PlatformSimulator::Service final : public driver::DriverService::Service {
 public:
  explicit Service(PlatformSimulator* owner) : owner_(owner) {
    health_.set_status(driver::HealthCheckResponse::SERVING);
    unary_.set_status(true);
  }

  // Seen from the server: Req is the type it writes and Ans the type it reads.
  template <class Req, class Ans>
  using Rw = grpc::ServerReaderWriter<Req, Ans>;

  void SetHealth(driver::HealthCheckResponse r) {
    concurrent::MutexLock l(&mu_);
    health_ = std::move(r);
  }
  void SetUnary(driver::Response r) {
    concurrent::MutexLock l(&mu_);
    unary_ = std::move(r);
  }
  // Checked only when a stream opens, so streams already open stay open.
  void Refuse(std::string kind) {
    concurrent::MutexLock l(&mu_);
    refused_ = std::move(kind);
  }
  void SetStartConfig(std::string c) {
    concurrent::MutexLock l(&mu_);
    start_config_ = std::move(c);
  }

  // Holds mu_ across all the writes for two reasons: gRPC allows only one write at a time on a
  // stream, and Serve needs the same lock to remove a stream, so no pointer in the set can go
  // stale during the loop. A failed write is not counted: with two streams open and one broken,
  // the result is 1.
  template <class Req, class Ans>
  int Broadcast(std::set<Rw<Req, Ans>*>& streams, const Req& r) {
    concurrent::MutexLock l(&mu_);
    int sent = 0;
    for (auto* s : streams) sent += s->Write(r) ? 1 : 0;
    return sent;
  }

  int Count(const std::string& kind) const {
    concurrent::MutexLock l(&mu_);
    auto it = counts_.find(kind);
    return it == counts_.end() ? 0 : it->second;
  }
  int Total() const {
    concurrent::MutexLock l(&mu_);
    int n = 0;
    for (const auto& [k, v] : counts_) n += v;
    return n;
  }

  grpc::Status HealthCheck(grpc::ServerContext*, const driver::HealthCheckRequest* req,
                           driver::HealthCheckResponse* resp) override {
    // Recorded before mu_ is taken, because Record runs the sink, which may call back into the
    // simulator.
    owner_->Record({{"event", "health"},
                    {"service", req->service()},
                    {"projectId", req->projectid()},
                    {"driverId", req->driverid()}});
    concurrent::MutexLock l(&mu_);
    *resp = health_;
    return grpc::Status::OK;
  }

  grpc::Status Event(grpc::ServerContext* ctx, const driver::Request* req, driver::Response* resp) override {
    return Unary("Event", ctx, *req, resp);
  }
  grpc::Status CommandLog(grpc::ServerContext* ctx, const driver::Request* req, driver::Response* resp) override {
    return Unary("CommandLog", ctx, *req, resp);
  }
  grpc::Status UpdateTableData(grpc::ServerContext* ctx, const driver::Request* req,
                               driver::Response* resp) override {
    return Unary("UpdateTableData", ctx, *req, resp);
  }
  // Has its own body because its request type differs from the one Unary takes, but it gives the
  // same configured answer.
  grpc::Status FindTableData(grpc::ServerContext* ctx, const driver::TableDataRequest* req,
                             driver::Response* resp) override {
    owner_->Record({{"event", "call"},
                    {"rpc", "FindTableData"},
                    {"metadataKeys", MetadataKeys(ctx)},
                    {"projectId", req->projectid()},
                    {"service", req->service()},
                    {"driverId", req->driverid()},
                    {"tableId", req->tableid()},
                    {"tableDataId", req->tabledataid()}});
    concurrent::MutexLock l(&mu_);
    *resp = unary_;
    return grpc::Status::OK;
  }

  grpc::Status SchemaStream(grpc::ServerContext* ctx, Rw<driver::SchemaRequest, driver::SchemaResult>* rw) override {
    return Serve("schema", ctx, rw, schema_);
  }
  grpc::Status StartStream(grpc::ServerContext* ctx, Rw<driver::StartRequest, driver::StartResult>* rw) override {
    // The hook runs once the stream is registered, so it takes mu_ to keep its write from
    // overlapping a Broadcast. The sequence number grows only when a configuration is sent and is
    // not reset by a restart, giving start-1, start-2 and so on.
    return Serve("start", ctx, rw, start_, [this, rw] {
      concurrent::MutexLock l(&mu_);
      if (start_config_.empty()) return;
      driver::StartRequest r;
      r.set_request("start-" + std::to_string(++start_seq_));
      r.set_config(start_config_);
      rw->Write(r);
    });
  }
  grpc::Status RunStream(grpc::ServerContext* ctx, Rw<driver::RunRequest, driver::RunResult>* rw) override {
    return Serve("run", ctx, rw, run_);
  }
  grpc::Status WriteTagStream(grpc::ServerContext* ctx, Rw<driver::RunRequest, driver::RunResult>* rw) override {
    return Serve("writeTag", ctx, rw, write_tag_);
  }
  grpc::Status BatchRunStream(grpc::ServerContext* ctx,
                              Rw<driver::BatchRunRequest, driver::BatchRunResult>* rw) override {
    return Serve("batchRun", ctx, rw, batch_run_);
  }
  grpc::Status DebugStream(grpc::ServerContext* ctx, Rw<driver::Debug, driver::Debug>* rw) override {
    return Serve("debug", ctx, rw, debug_);
  }
  grpc::Status HttpProxyStream(grpc::ServerContext* ctx,
                               Rw<driver::HttpProxyRequest, driver::HttpProxyResult>* rw) override {
    return Serve("httpProxy", ctx, rw, http_proxy_);
  }

  // The sets hold borrowed pointers, each valid only while its Serve call runs. Access their
  // contents only under mu_; Broadcast takes it for the senders.
  std::set<Rw<driver::SchemaRequest, driver::SchemaResult>*> schema_;
  std::set<Rw<driver::StartRequest, driver::StartResult>*> start_;
  std::set<Rw<driver::RunRequest, driver::RunResult>*> run_;
  // Kept apart from run_ despite the identical type, so that a tag write never reaches a run
  // stream.
  std::set<Rw<driver::RunRequest, driver::RunResult>*> write_tag_;
  std::set<Rw<driver::BatchRunRequest, driver::BatchRunResult>*> batch_run_;
  std::set<Rw<driver::Debug, driver::Debug>*> debug_;
  std::set<Rw<driver::HttpProxyRequest, driver::HttpProxyResult>*> http_proxy_;

 private:
  // Keeps only the four identifying keys, leaving out others such as the user agent. Keys and
  // values are not null-terminated, hence the explicit sizes.
  static nlohmann::json Metadata(grpc::ServerContext* ctx) {
    nlohmann::json md = nlohmann::json::object();
    for (const auto& [k, v] : ctx->client_metadata()) {
      std::string key(k.data(), k.size());
      if (key == "serviceid" || key == "projectid" || key == "driverid" || key == "drivername") {
        md[key] = std::string(v.data(), v.size());
      }
    }
    return md;
  }
  // Lists the names without their values; a key sent twice is listed twice, whereas Metadata keeps
  // one value for it.
  static nlohmann::json MetadataKeys(grpc::ServerContext* ctx) {
    nlohmann::json keys = nlohmann::json::array();
    for (const auto& [k, v] : ctx->client_metadata()) {
      std::string key(k.data(), k.size());
      if (key == "serviceid" || key == "projectid" || key == "driverid" || key == "drivername") keys.push_back(key);
    }
    return keys;
  }

  // The call itself returns OK even when the configured answer has status false, so a client sees
  // a refusal in the response body and not as a gRPC error.
  grpc::Status Unary(const char* rpc, grpc::ServerContext* ctx, const driver::Request& req, driver::Response* resp) {
    owner_->Record({{"event", "call"},
                    {"rpc", rpc},
                    {"metadataKeys", MetadataKeys(ctx)},
                    {"project", req.project()},
                    {"data", ParseOrText(req.data())}});
    concurrent::MutexLock l(&mu_);
    *resp = unary_;
    return grpc::Status::OK;
  }

  // Handles one stream from opening to close; returning from here is what ends the stream for the
  // client.
  template <class Req, class Ans>
  grpc::Status Serve(const std::string& kind, grpc::ServerContext* ctx, Rw<Req, Ans>* rw,
                     std::set<Rw<Req, Ans>*>& streams, std::function<void()> on_open = nullptr) {
    {
      concurrent::MutexLock l(&mu_);
      // A refused stream returns before anything is recorded or counted, so it leaves no open or
      // close event.
      if (kind == refused_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kind + " refused");
    }
    // Recorded before the stream counts as open, so a caller that sees the
    // count also sees the event.
    owner_->Record({{"event", "open"}, {"stream", kind}, {"metadata", Metadata(ctx)}});
    {
      concurrent::MutexLock l(&mu_);
      streams.insert(rw);
      counts_[kind]++;
    }
    // Called with mu_ released, since the hook locks it itself.
    if (on_open) on_open();
    Ans answer;
    // Read blocks without mu_, so Broadcast can write meanwhile; gRPC allows one reader and one
    // writer at the same time. It returns false when the client finishes writing or the call is
    // cancelled, as it is by Stop.
    while (rw->Read(&answer)) {
      owner_->Record(
          {{"event", "answer"}, {"stream", kind}, {"request", answer.request()}, {"message", ParseOrText(Payload(answer))}});
      answer = Ans();
    }
    {
      // The stream must leave the set before this handler returns, because gRPC then destroys it.
      // Taking the lock also waits for a Broadcast still writing to it.
      concurrent::MutexLock l(&mu_);
      streams.erase(rw);
      counts_[kind]--;
    }
    owner_->Record({{"event", "close"}, {"stream", kind}});
    return grpc::Status::OK;
  }

  PlatformSimulator* const owner_;
  mutable concurrent::Mutex mu_;  // guards everything below and every stream write
  driver::HealthCheckResponse health_;
  driver::Response unary_;
  std::string start_config_;
  std::string refused_;
  int start_seq_ = 0;
  std::map<std::string, int> counts_;
};

PlatformSimulator::PlatformSimulator() : service_(std::make_unique<Service>(this)) {}

// Handlers use service_, events_ and mu_, so the server has to be down before the members are
// destroyed.
PlatformSimulator::~PlatformSimulator() { Stop(); }

errors::Error PlatformSimulator::Start(int port) {
  concurrent::MutexLock l(&mu_);
  if (server_) return errors::New("simulator already running");
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &bound);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  // A failed bind leaves bound at 0, so both results are checked. Clearing server_ lets the caller
  // try Start again.
  if (!server_ || bound == 0) {
    server_.reset();
    return errors::Errorf("cannot listen on 127.0.0.1:{}", port);
  }
  // Stores the real port: after Start(0), port() returns the number the system chose.
  port_ = bound;
  return errors::Error();
}

void PlatformSimulator::Stop() {
  std::unique_ptr<grpc::Server> server;
  {
    concurrent::MutexLock l(&mu_);
    // Taken out under the lock but shut down outside it: Shutdown waits for handlers, and they
    // need mu_ in Record to finish, so holding it here would deadlock. A second Stop finds nothing
    // and returns at once.
    server = std::move(server_);
  }
  if (!server) return;
  // Open streams never end by themselves: give calls a moment, then cancel.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  server->Wait();
}

int PlatformSimulator::port() const {
  concurrent::MutexLock l(&mu_);
  return port_;
}

void PlatformSimulator::SetHealth(driver::HealthCheckResponse r) { service_->SetHealth(std::move(r)); }
void PlatformSimulator::SetUnaryResponse(driver::Response r) { service_->SetUnary(std::move(r)); }
void PlatformSimulator::RefuseStream(std::string kind) { service_->Refuse(std::move(kind)); }
void PlatformSimulator::SetStartConfig(std::string c) { service_->SetStartConfig(std::move(c)); }

// The message type selects the set of streams; SendRun and SendWriteTag have their own names
// because they share a type.
int PlatformSimulator::Send(const driver::SchemaRequest& r) { return service_->Broadcast(service_->schema_, r); }
int PlatformSimulator::Send(const driver::StartRequest& r) { return service_->Broadcast(service_->start_, r); }
int PlatformSimulator::SendRun(const driver::RunRequest& r) { return service_->Broadcast(service_->run_, r); }
int PlatformSimulator::SendWriteTag(const driver::RunRequest& r) { return service_->Broadcast(service_->write_tag_, r); }
int PlatformSimulator::Send(const driver::BatchRunRequest& r) { return service_->Broadcast(service_->batch_run_, r); }
int PlatformSimulator::Send(const driver::Debug& r) { return service_->Broadcast(service_->debug_, r); }
int PlatformSimulator::Send(const driver::HttpProxyRequest& r) { return service_->Broadcast(service_->http_proxy_, r); }

int PlatformSimulator::OpenStreams(const std::string& kind) const { return service_->Count(kind); }
int PlatformSimulator::OpenStreams() const { return service_->Total(); }

// The event is stored before the sink sees it, and the sink is called on a copy outside the lock,
// so it may call Events() without blocking itself. In return, events recorded by two threads at
// once can reach the sink in a different order from events_.
void PlatformSimulator::Record(nlohmann::json event) {
  std::function<void(const nlohmann::json&)> sink;
  {
    concurrent::MutexLock l(&mu_);
    events_.push_back(event);
    sink = sink_;
  }
  if (sink) sink(event);
}

std::vector<nlohmann::json> PlatformSimulator::Events() const {
  concurrent::MutexLock l(&mu_);
  return events_;
}

// Events recorded before the call count too. The match function runs with mu_ held, so it must not
// call methods that take that lock, such as Events(). Returns false if nothing matches within the
// limit.
bool PlatformSimulator::WaitForEvent(const std::function<bool(const nlohmann::json&)>& match,
                                     std::chrono::milliseconds limit) {
  concurrent::MutexLock l(&mu_);
  size_t seen = 0;
  auto matched = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // The index survives between evaluations, so each new check looks only at new events: after
    // three misses, the fourth event alone is tested. It is not advanced on a match, so evaluating
    // again gives true again.
    for (; seen < events_.size(); ++seen) {
      if (match(events_[seen])) return true;
    }
    return false;
  };
  return mu_.AwaitWithTimeout(concurrent::Condition(&matched), limit);
}

// Replaces the previous sink and does not replay events already stored.
void PlatformSimulator::OnEvent(std::function<void(const nlohmann::json&)> sink) {
  concurrent::MutexLock l(&mu_);
  sink_ = std::move(sink);
}

}  // namespace simulator
