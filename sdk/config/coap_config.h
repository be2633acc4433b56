#ifndef SDK_CONFIG_COAP_CONFIG_H_
#define SDK_CONFIG_COAP_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace driver {

// The `coap` section: the CoAP listener. Defaults live in the loader's key
// table (sdk/config/config.cc).
struct CoapConfig {
  // UDP port on every local address; tests choose another.
  int64_t Port = 0;
  // Threads that receive and handle datagrams, and the socket's receive
  // buffer in bytes, where datagrams wait for one: past it the system drops
  // a datagram (counted); a confirmable sender sends it again.
  int64_t HandlerThreads = 0;
  uint64_t ReceiveBuffer = 0;
  // Accepted for older configurations; no longer used (ReceiveBuffer).
  uint64_t QueueLength = 0;
  // Bounds of the acknowledgements kept to answer retransmitted confirmable
  // messages without handling them twice.
  uint64_t ExchangeEntries = 0;
  uint64_t ExchangeBytes = 0;
  // The longest request body (sent in blocks) and reply, in bytes.
  uint64_t MaxBodySize = 0;
  // Plain UDP on Port; false: only the secure endpoint listens (nothing on
  // Port). Plain UDP and DTLS are never both off.
  bool PlainUdp = true;
  // The secure endpoint (coaps, DTLS 1.2 with pre-shared keys).
  struct Dtls {
    bool Enabled = true;
    // UDP port on every local address; 0: the system's choice (tests).
    int64_t Port = 0;
    // A file of "identity key" lines, read at start and at every start
    // request; empty: keys come from the device configuration alone.
    std::string PskFile;
    // Established sessions at most (the least recently used closed first),
    // the idle time that closes one, and handshakes in progress at most.
    uint64_t MaxSessions = 0;
    std::chrono::nanoseconds IdleTimeout{0};
    uint64_t MaxHandshakes = 0;
  } Dtls;
};

}  // namespace driver

#endif  // SDK_CONFIG_COAP_CONFIG_H_
