#ifndef TESTS_SUPPORT_PORTS_H_
#define TESTS_SUPPORT_PORTS_H_

// Loopback TCP ports for tests that need a peer which is not there, or one
// that never answers. Each holds its socket for its own lifetime, so no
// other process can take the port meanwhile (unlike a port found by binding
// port 0 and closing it again, which FreePort below does for a server
// process started afterwards).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace test_support {

// A loopback port that refuses every connection: a socket bound to it
// without listening, kept for the object's lifetime.
class ClosedPort {
 public:
  ClosedPort() : ClosedPort(false) {}
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  // 0 when no socket could be bound.
  int port() const { return port_; }

 protected:
  explicit ClosedPort(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        (listen && ::listen(fd_, 16) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that accepts connections (the kernel completes them) and
// never reads or answers: a peer that hangs.
class SilentListener : public ClosedPort {
 public:
  SilentListener() : ClosedPort(true) {}
};

// A loopback port that nothing listened on a moment ago, for a server that
// a test starts as another process: found by binding port 0 and closing the
// socket again. Someone else may take it before the server binds it; whoever
// uses it must cope (try another). -1 when none was found.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = -1;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether something accepts TCP connections on the loopback `port` now.
inline bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_PORTS_H_
