#ifndef SDK_LINK_CONNECTION_H_
#define SDK_LINK_CONNECTION_H_

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include <absl/base/thread_annotations.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "driver/driver.grpc.pb.h"
#include "sdk/errors/error.h"
#include "sdk/sync/mutex.h"

namespace driver {

// One connection to the driver-management service: the channel, its stub,
// and the calls running on it. Close() cancels every registered call, so
// blocked stream reads and unary calls return at once, and refuses new
// ones. Shared: a call keeps the connection alive while it runs, even after
// a reconnect replaced it. Thread-safe.
class Connection {
 public:
  explicit Connection(std::shared_ptr<grpc::Channel> channel);

  DriverService::Stub& stub() { return *stub_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

  // Registers a call so Close() can cancel it. Returns false (and cancels
  // the call) when the connection is already closed.
  bool Register(grpc::ClientContext* call);
  void Unregister(grpc::ClientContext* call);

  // Waits until the channel is connected, it failed to connect, the
  // connection was closed or `limit` has passed.
  errors::Error WaitReady(std::chrono::nanoseconds limit);

  void Close();
  bool closed() const;

 private:
  const std::shared_ptr<grpc::Channel> channel_;
  const std::unique_ptr<DriverService::Stub> stub_;

  mutable concurrent::Mutex mu_;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::set<grpc::ClientContext*> calls_ ABSL_GUARDED_BY(mu_);
};

// Registers a call for the scope of one RPC.
class CallRegistration {
 public:
  CallRegistration(std::shared_ptr<Connection> conn, grpc::ClientContext* call)
      : conn_(std::move(conn)), call_(call), active_(conn_->Register(call)) {}
  ~CallRegistration() { conn_->Unregister(call_); }
  CallRegistration(const CallRegistration&) = delete;
  CallRegistration& operator=(const CallRegistration&) = delete;
  bool active() const { return active_; }

 private:
  std::shared_ptr<Connection> conn_;
  grpc::ClientContext* call_;
  bool active_;
};

}  // namespace driver

#endif  // SDK_LINK_CONNECTION_H_
