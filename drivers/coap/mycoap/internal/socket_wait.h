#ifndef DRIVERS_COAP_MYCOAP_INTERNAL_SOCKET_WAIT_H_
#define DRIVERS_COAP_MYCOAP_INTERNAL_SOCKET_WAIT_H_

// One thread's wait for any of a few sockets to become readable (an epoll
// instance of its own). Several threads may wait on the same socket, each
// with its own SocketWait: added as shared, a socket that becomes readable
// wakes one of them rather than all, as a blocking receive would.
// Thread-compatible: one thread uses it.

#include <chrono>

#include "sdk/errors/error.h"
#include "sdk/errors/result.h"

namespace mycoap::internal {

class SocketWait {
 public:
  // A new wait on no socket, or the system's reason it has none.
  static errors::Result<SocketWait> Make();

  SocketWait(SocketWait&& other) noexcept;
  SocketWait& operator=(SocketWait&& other) noexcept;
  SocketWait(const SocketWait&) = delete;
  SocketWait& operator=(const SocketWait&) = delete;
  ~SocketWait();

  // Waits for `fd` to become readable from now on; `shared`: other threads
  // wait on it too, and one readiness need wake only one of them.
  errors::Error Add(int fd, bool shared);
  // Stops waiting for `fd`. A closed descriptor has left every wait by
  // itself; removing it again does no harm.
  void Remove(int fd);

  // Waits at most `bound`; returns the descriptors found readable (or shut
  // or failed), at most `capacity` of them, in `ready`, and how many;
  // 0 when the bound passed (or a signal came).
  int Wait(std::chrono::milliseconds bound, int* ready, int capacity);

 private:
  explicit SocketWait(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace mycoap::internal

#endif  // DRIVERS_COAP_MYCOAP_INTERNAL_SOCKET_WAIT_H_
