#ifndef SDK_CONFIG_COAP_CONFIG_H_
#define SDK_CONFIG_COAP_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace driver {

// The `coap` section: the CoAP listener. Each field starts at its default,
// which the loader keeps for a key no source gives.
struct CoapConfig {
  // UDP port on every local address; tests choose another.
  int64_t Port = 5683;
  // Threads that receive and handle datagrams, and the socket's receive
  // buffer in bytes, where datagrams wait for one: past it the system drops
  // a datagram (counted); a confirmable sender sends it again.
  // 0 threads: one per CPU, up to the listener's own bound.
  int64_t HandlerThreads = 0;
  uint64_t ReceiveBuffer = uint64_t{4} << 20;
  // Accepted for older configurations; no longer used (ReceiveBuffer).
  uint64_t QueueLength = 1024;
  // Bounds of the acknowledgements kept to answer retransmitted confirmable
  // messages without handling them twice.
  uint64_t ExchangeEntries = 100000;
  uint64_t ExchangeBytes = uint64_t{16} << 20;
  // The longest request body (sent in blocks) and reply, in bytes.
  uint64_t MaxBodySize = uint64_t{64} << 10;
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
    uint64_t MaxSessions = 10000;
    std::chrono::nanoseconds IdleTimeout = std::chrono::minutes(10);
    uint64_t MaxHandshakes = 1000;
  } Dtls;
};

}  // namespace driver

#endif  // SDK_CONFIG_COAP_CONFIG_H_
