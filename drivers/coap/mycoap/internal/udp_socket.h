#ifndef DRIVERS_COAP_MYCOAP_INTERNAL_UDP_SOCKET_H_
#define DRIVERS_COAP_MYCOAP_INTERNAL_UDP_SOCKET_H_

// The listener's UDP socket: binding by network and address text, bounded
// receives that a Wake from another thread ends at once, and sends that
// are safe against a concurrent Close.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include <absl/base/thread_annotations.h>

#include "drivers/coap/mycoap/address.h"
#include "sdk/errors/result.h"
#include "sdk/sync/mutex.h"

namespace mycoap::internal {

// The receive buffer: one datagram of at most this many bytes.
inline constexpr size_t kMaxDatagram = 1500;

// One address to bind, with whether an IPv6 socket also takes IPv4.
struct ListenTarget {
  Address address;
  bool dualStack = false;
};

// The addresses to try for `network` ("udp", "udp4" or "udp6") and
// `address` ("host:port", "[v6 host]:port"; an empty host is every local
// address). For "udp" and an empty host: the IPv6 wildcard as a dual-stack
// socket first, the IPv4 wildcard if the system has no IPv6. For a host
// name: its addresses, IPv4 first for "udp". The port may be a number or
// a service name.
errors::Result<std::vector<ListenTarget>> ResolveListen(std::string_view network, std::string_view address);

// Thread-safe: Send, Wake and Close may be called from any thread. Receive
// and Pause are for one thread (the serving loop), and the owner makes sure
// that Close does not begin while that thread is inside them.
class UdpSocket {
 public:
  // Binds a non-blocking socket to the first of ResolveListen's addresses
  // that the system supports. Errors read "listen <network> <address>: ...".
  static errors::Result<std::unique_ptr<UdpSocket>> Listen(std::string_view network, std::string_view address);

  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  enum class Event {
    kDatagram,   // `size` bytes in the buffer, from `from`
    kOversized,  // a datagram longer than kMaxDatagram, dropped
    kTemporary,  // a passing error (no buffer space, an ICMP report): pause, go on
    kWoken,      // Wake was called
    kIdle,       // the bound passed, or nothing could be read after all
    kFailed,     // any other error, in `error`: the socket is unusable
  };
  struct Received {
    Event event = Event::kIdle;
    size_t size = 0;
    Address from;
    errors::Error error;
  };

  // Waits at most `bound` for a datagram or a Wake and reports which came;
  // a pending Wake is reported first. `buffer` holds kMaxDatagram bytes.
  Received Receive(char* buffer, std::chrono::milliseconds bound);

  // Waits for `pause` unless a Wake comes first; the Wake stays pending for
  // the next Receive.
  void Pause(std::chrono::milliseconds pause);

  // Makes the current or next Receive return kWoken. Nothing after Close.
  void Wake();

  // Sends one datagram without waiting for buffer space. Fails after Close.
  errors::Error Send(const Address& to, std::string_view datagram);

  // Closes the socket. Idempotent.
  errors::Error Close();

  // The bound address (with the port the system chose for port 0).
  const Address& Local() const { return local_; }

 private:
  UdpSocket(int fd, int wake_fd, Address local);

  const int fd_;
  const int wakeFd_;  // an eventfd
  const Address local_;

  // Guards the descriptors' lifetime: Send and Wake use them only while
  // open, Close closes them under it.
  mutable concurrent::Mutex mu_;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace mycoap::internal

#endif  // DRIVERS_COAP_MYCOAP_INTERNAL_UDP_SOCKET_H_
