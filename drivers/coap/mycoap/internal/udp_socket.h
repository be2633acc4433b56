#ifndef DRIVERS_COAP_MYCOAP_INTERNAL_UDP_SOCKET_H_
#define DRIVERS_COAP_MYCOAP_INTERNAL_UDP_SOCKET_H_

// The listener's UDP socket: binding by network and address text, batched
// receives shared by several threads that a Shutdown ends at once, and sends
// that are safe against a concurrent Close. Datagrams wait in the socket's
// receive buffer, whose overflow the system counts (SO_RXQ_OVFL).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <string>
#include <vector>

#include "drivers/coap/mycoap/address.h"
#include "drivers/coap/mycoap/reply_path.h"
#include "sdk/errors/result.h"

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

// Receive buffers for up to `capacity` datagrams, filled by one Receive.
// Thread-compatible: each receiving thread has its own.
class ReceiveBatch {
 public:
  explicit ReceiveBatch(size_t capacity);
  ~ReceiveBatch();
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  // Datagrams the last Receive filled in.
  size_t size() const { return size_; }
  // The bytes of datagram `i`; valid until the next Receive.
  std::string_view bytes(size_t i) const;
  // Datagram `i` was longer than kMaxDatagram (its bytes are cut).
  bool oversized(size_t i) const;
  Address from(size_t i) const;

 private:
  friend class UdpSocket;
  struct Slots;
  const size_t capacity_;
  std::unique_ptr<Slots> slots_;
  size_t size_ = 0;
};

// Thread-safe: any number of threads may Receive at once (the system wakes
// one of them per datagram), and Send, Shutdown and Close may be called from
// any thread. Sends take no lock.
class UdpSocket final : public ReplyPath {
 public:
  struct Options {
    // The socket's receive buffer in bytes, which holds the datagrams not
    // yet received; 0 keeps the system's default. The system may grant
    // less (see ReceiveBuffer).
    size_t receiveBuffer = 0;
    // The longest one Receive waits.
    std::chrono::milliseconds receiveBound{1000};
  };

  // Binds a socket to the first of ResolveListen's addresses that the
  // system supports. Errors read "listen <network> <address>: ...".
  static errors::Result<std::unique_ptr<UdpSocket>> Listen(std::string_view network, std::string_view address,
                                                           Options options);
  static errors::Result<std::unique_ptr<UdpSocket>> Listen(std::string_view network, std::string_view address) {
    return Listen(network, address, Options{});
  }

  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  enum class Event {
    kDatagrams,  // the batch holds at least one datagram
    kIdle,       // the bound passed with nothing to read
    kTemporary,  // a passing error (no buffer space, an ICMP report): pause, go on
    kClosed,     // Shutdown or Close was called
    kFailed,     // any other error, in `error`: the socket is unusable
  };
  struct Received {
    Event event = Event::kIdle;
    errors::Error error;
  };

  // Waits at most Options::receiveBound for a datagram, then takes the
  // others already queued, up to the batch's capacity. With `wait` false
  // it only takes what is queued (kIdle when nothing is), for a thread
  // that waits for the socket with others (see Descriptor).
  Received Receive(ReceiveBatch& batch, bool wait = true);

  // Sends one datagram without waiting for buffer space. Fails after
  // Shutdown. Between BeginBatch and FlushBatch on the calling thread, the
  // datagram is queued instead and leaves with the others in one system
  // call.
  errors::Error Send(const Address& to, std::string_view datagram) override;

  // The calling thread's sends to this socket wait for FlushBatch (which
  // the same thread must call): replies made while a receiving thread
  // handles a batch leave together. Sends from other threads go at once.
  void BeginBatch();
  // Sends what the calling thread queued since BeginBatch; returns the
  // datagrams that could not be sent, with why.
  std::vector<std::pair<Address, errors::Error>> FlushBatch();

  // Ends every Receive in progress and to come (kClosed) and every later
  // Send; the descriptor stays open (and the port bound) until Close.
  void Shutdown();

  // Shutdown, then closes the descriptor once no Send is using it.
  // Idempotent. Receives must have ended first.
  errors::Error Close();

  // The descriptor, to wait for beside other sockets; it stays open until
  // Close, and a Shutdown makes it readable for every waiter.
  int Descriptor() const { return fd_; }

  // The bound address (with the port the system chose for port 0).
  const Address& Local() const { return local_; }
  // The receive buffer the system granted, in bytes.
  size_t ReceiveBuffer() const { return receiveBuffer_; }
  // Datagrams the system dropped because the receive buffer was full, as
  // counted by the system when it last handed over a datagram.
  uint64_t KernelDrops() const { return kernelDrops_.load(std::memory_order_relaxed); }

 private:
  UdpSocket(int fd, Address local, size_t receive_buffer);

  const int fd_;
  const Address local_;
  const size_t receiveBuffer_;
  std::atomic<bool> shut_{false};
  // Sends in progress, so that Close waits for them before the descriptor
  // number can be reused.
  std::atomic<int> sending_{0};
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> kernelDrops_{0};
};

}  // namespace mycoap::internal

#endif  // DRIVERS_COAP_MYCOAP_INTERNAL_UDP_SOCKET_H_
