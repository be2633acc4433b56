#ifndef SDK_CONFIG_COAP_CONFIG_H_
#define SDK_CONFIG_COAP_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace driver {

// The `coap` section: the CoAP listener. Each field starts at its default,
// which the loader keeps for a key no source gives.
struct CoapConfig {
  // Defaults the listener's own options take as well (drivers/coap/mycoap).
  static constexpr uint64_t kReceiveBuffer = uint64_t{4} << 20;
  static constexpr uint64_t kExchangeEntries = 100000;
  static constexpr uint64_t kExchangeBytes = uint64_t{16} << 20;
  static constexpr uint64_t kMaxBodySize = uint64_t{64} << 10;
  static constexpr uint64_t kDtlsMaxSessions = 10000;
  static constexpr std::chrono::minutes kDtlsIdleTimeout{10};
  static constexpr uint64_t kDtlsMaxHandshakes = 1000;

  // UDP port on every local address; tests choose another.
  int64_t Port = 5683;
  // Threads that receive and handle datagrams, and the socket's receive
  // buffer in bytes, where datagrams wait for one: past it the system drops
  // a datagram (counted); a confirmable sender sends it again.
  // 0 threads: one per CPU, up to the listener's own bound.
  int64_t HandlerThreads = 0;
  uint64_t ReceiveBuffer = kReceiveBuffer;
  // Accepted for older configurations; no longer used (ReceiveBuffer).
  uint64_t QueueLength = 1024;
  // Bounds of the acknowledgements kept to answer retransmitted confirmable
  // messages without handling them twice.
  uint64_t ExchangeEntries = kExchangeEntries;
  uint64_t ExchangeBytes = kExchangeBytes;
  // The longest request body (sent in blocks) and reply, in bytes.
  uint64_t MaxBodySize = kMaxBodySize;
  // Plain UDP on Port; false: only the secure endpoint listens (nothing on
  // Port). Plain UDP and DTLS are never both off.
  bool PlainUdp = true;
  // The secure endpoint (coaps, DTLS 1.2 with pre-shared keys).
  struct Dtls {
    bool Enabled = true;
    // UDP port on every local address; 0: the system's choice (tests).
    int64_t Port = 5684;
    // A file of "identity key" lines, read at start and at every start
    // request; empty: keys come from the device configuration alone.
    std::string PskFile;
    // Established sessions at most (the least recently used closed first),
    // the idle time that closes one, and handshakes in progress at most.
    uint64_t MaxSessions = kDtlsMaxSessions;
    std::chrono::nanoseconds IdleTimeout = kDtlsIdleTimeout;
    uint64_t MaxHandshakes = kDtlsMaxHandshakes;
  } Dtls;
};

}  // namespace driver

#endif  // SDK_CONFIG_COAP_CONFIG_H_
