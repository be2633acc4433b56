#include "sdk/link/connection.h"

namespace driver {

Connection::Connection(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(DriverService::NewStub(channel_)) {}

bool Connection::Register(grpc::ClientContext* call) {
  {
    concurrent::MutexLock lock(&mu_);
    if (!closed_) {
      calls_.insert(call);
      return true;
    }
  }
  call->TryCancel();
  return false;
}

void Connection::Unregister(grpc::ClientContext* call) {
  concurrent::MutexLock lock(&mu_);
  calls_.erase(call);
}

errors::Error Connection::WaitReady(std::chrono::nanoseconds limit) {
  auto until = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(limit);
  while (true) {
    if (closed()) return errors::New("rpc error: code = Canceled desc = grpc: the client connection is closing");
    grpc_connectivity_state state = channel_->GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) return errors::Error();
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return errors::New("rpc error: code = Unavailable desc = connection to the driver management service failed");
    }
    auto now = std::chrono::system_clock::now();
    if (now >= until) return errors::New("rpc error: code = DeadlineExceeded desc = context deadline exceeded");
    // Short slices so a Close() is noticed quickly.
    channel_->WaitForStateChange(state, std::min(until, now + std::chrono::milliseconds(200)));
  }
}

void Connection::Close() {
  // Cancel under the lock: a call unregisters (and may then be destroyed)
  // only after taking it, so every pointer here is still alive.
  concurrent::MutexLock lock(&mu_);
  closed_ = true;
  for (auto* call : calls_) call->TryCancel();
}

bool Connection::closed() const {
  concurrent::MutexLock lock(&mu_);
  return closed_;
}

}  // namespace driver
