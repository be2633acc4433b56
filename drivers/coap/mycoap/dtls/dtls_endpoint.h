#ifndef DRIVERS_COAP_MYCOAP_DTLS_DTLS_ENDPOINT_H_
#define DRIVERS_COAP_MYCOAP_DTLS_DTLS_ENDPOINT_H_

// The secure CoAP endpoint (coaps): a DTLS 1.2 server with pre-shared keys
// on one UDP socket, demultiplexed by peer address. Each decrypted datagram
// is handed to a Deliver callback with a ReplyPath that encrypts the replies
// through the same session.
//
// What peers observe:
//  - Cipher suites: PSK with AES-CCM (TLS_PSK_WITH_AES_128_CCM_8 among
//    them), AES-GCM and ChaCha20-Poly1305, and ECDHE-PSK with
//    ChaCha20-Poly1305; the client's order of preference decides. DTLS 1.2
//    only; no session resumption, no renegotiation, no compression.
//  - A ClientHello without a valid cookie gets a HelloVerifyRequest and
//    leaves nothing behind: the cookie is an HMAC of the peer's address and
//    port under a secret replaced every minute (a cookie stays valid one to
//    two minutes). Only a ClientHello with a valid cookie starts a
//    handshake, and at most Options::maxHandshakes run at once (a ClientHello
//    past that is dropped; the client sends it again). A handshake that has
//    not finished within Options::handshakeTimeout is dropped.
//  - An identity the KeyStore does not know ends the handshake with an
//    alert; a wrong key makes the client's Finished undecryptable, which
//    DTLS drops silently, so that handshake ends at its time-out.
//  - Established sessions: at most Options::maxSessions (a new one closes
//    the least recently used), each closed after Options::idleTimeout
//    without a datagram from its peer, and closed when its identity's key
//    is removed or changed (within a quarter of a second of
//    KeyStore::Replace, or at its next datagram if that comes first). A closed session's peer gets a close_notify
//    alert; whatever it sends afterwards is dropped until it makes a new
//    handshake.
//  - A ClientHello from a peer that has a session (a restarted client)
//    goes through the cookie exchange; the old session is replaced once
//    the new ClientHello brings a valid cookie.
//  - Datagrams that are not DTLS records, records that do not decrypt and
//    records from peers without a session are dropped and counted.
//
// Keys never reach the log at any level; identities and addresses may.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <absl/base/thread_annotations.h>

#include "drivers/coap/mycoap/address.h"
#include "drivers/coap/mycoap/reply_path.h"
#include "sdk/config/coap_config.h"
#include "sdk/errors/error.h"
#include "sdk/errors/result.h"
#include "sdk/sync/mutex.h"

namespace mycoap::internal {
class UdpSocket;
}  // namespace mycoap::internal

namespace mycoap::dtls {

namespace internal {
class Engine;
}  // namespace internal

// The longest pre-shared key and identity, in bytes (DTLS 1.2 allows no more
// than this in OpenSSL).
inline constexpr size_t kMaxKeyLength = 256;
inline constexpr size_t kMaxIdentityLength = 128;

// The bytes of a key given as text: "hex:" followed by an even number of
// hexadecimal digits is those bytes (for binary keys); any other text is its
// own UTF-8 bytes, as libcoap's `coap-client -k KEY` sends it. Fails for an
// empty key, a "hex:" key with other characters or an odd number of digits,
// and a key longer than kMaxKeyLength bytes. The error never shows the key.
errors::Result<std::string> DecodeKey(std::string_view text);

// The pre-shared keys by identity: an immutable table swapped whole.
// Thread-safe.
class KeyStore {
 public:
  KeyStore();
  ~KeyStore();
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  // Replaces the table with `identity_to_key` (keys in DecodeKey's text
  // form). An entry whose key does not decode, or whose identity is empty or
  // longer than kMaxIdentityLength, is left out and named (by identity) in
  // the error, which says why; the others are in force either way. Sessions
  // whose identity was removed or whose key changed are closed by the
  // endpoints that use this store (see DtlsEndpoint).
  errors::Error Replace(std::map<std::string, std::string> identity_to_key);

  // The key bytes of `identity`, or nothing.
  std::optional<std::string> Key(std::string_view identity) const;

  // The key of `identity` as it is shared with sessions that authenticated
  // with it (compare by value: Replace makes new ones), or null.
  std::shared_ptr<const std::string> Find(std::string_view identity) const;

  // Rises with every Replace.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  // Identities in the table.
  size_t Size() const;

 private:
  struct Table;
  mutable concurrent::Mutex mu_;
  std::shared_ptr<const Table> table_ ABSL_GUARDED_BY(mu_);
  std::atomic<uint64_t> generation_{0};
};

// Limits of an endpoint. Memory: an established session holds about 35 KiB
// of OpenSSL state while idle (its record buffers only while a datagram is
// handled), so the default 10,000 sessions take some 350 MiB at most; a
// handshake in progress about 70 KiB, 1,000 of them some 70 MiB.
struct Options {
  std::string network = "udp";  // "udp", "udp4" or "udp6", as the plain listener takes them
  std::string address = ":5684";  // every local address, dual-stack
  int threads = 2;                // receiving threads, the one calling Serve among them (1-1024)
  // The defaults of the next four are the configuration's (coap section).
  // Bytes of datagrams waiting in the socket; 0: the system's default.
  size_t receiveBuffer = driver::CoapConfig::kReceiveBuffer;
  // Established sessions; a new one closes the least recently used (at least 1).
  size_t maxSessions = driver::CoapConfig::kDtlsMaxSessions;
  // A session without a datagram from its peer this long is closed.
  std::chrono::seconds idleTimeout = driver::CoapConfig::kDtlsIdleTimeout;
  // Handshakes in progress after the cookie exchange (at least 1).
  size_t maxHandshakes = driver::CoapConfig::kDtlsMaxHandshakes;
  std::chrono::seconds handshakeTimeout{10};  // a handshake not finished within this is dropped
};

// Called for every decrypted datagram, on the receiving thread, with no lock
// held: `reply` encrypts and sends back through the session the datagram
// came on (from any thread, also later; it fails once the session has
// closed), `from` is the peer, `identity` the PSK identity the session
// authenticated with. It must not throw.
using Deliver = std::function<void(std::shared_ptr<ReplyPath> reply, const Address& from,
                                   std::string_view plaintext, const std::string& identity)>;

// Counts since Listen; sessionsOpen and handshakesInProgress are current.
struct Counters {
  uint64_t handshakesCompleted = 0;
  uint64_t handshakesFailed = 0;     // an alert, an error or the time-out ended them
  uint64_t handshakesRefused = 0;    // a valid ClientHello past maxHandshakes
  uint64_t cookiesSent = 0;          // HelloVerifyRequests
  uint64_t sessionsOpen = 0;
  uint64_t handshakesInProgress = 0;
  uint64_t closedIdle = 0;           // sessions closed after idleTimeout
  uint64_t closedLimit = 0;          // closed for a newer one past maxSessions
  uint64_t closedKeyChange = 0;      // closed because their key was removed or changed
  uint64_t closedByPeer = 0;         // the peer's close_notify or fatal alert, or its new handshake
  uint64_t recordsDropped = 0;       // datagrams that were not DTLS, did not decrypt or had no session
  uint64_t delivered = 0;            // plaintext datagrams handed to Deliver
};

// What Serve returns when Close ended it (compare with Error::Is).
const errors::Error& ErrEndpointClosed();

// Thread-safe: Serve blocks its own thread; Close, Port and Stats may be
// called from any thread meanwhile. Destroy an endpoint only after its
// Serve has returned.
class DtlsEndpoint {
 public:
  // Binds the socket (errors "listen udp :5684: bind: ..." as the plain
  // listener's) and logs "coaps: listening on <address>" (INFO). Fails for
  // options out of range and when OpenSSL cannot set up the server.
  static errors::Result<std::unique_ptr<DtlsEndpoint>> Listen(const Options& options,
                                                              std::shared_ptr<const KeyStore> keys, Deliver deliver);
  ~DtlsEndpoint();
  DtlsEndpoint(const DtlsEndpoint&) = delete;
  DtlsEndpoint& operator=(const DtlsEndpoint&) = delete;

  // Receives and handles datagrams on the calling thread and on
  // Options::threads - 1 threads of its own until Close (or a receive error,
  // which it returns); ErrEndpointClosed() after Close. Datagrams that
  // arrive before Serve wait in the socket. At once with an error when
  // another Serve runs or Close came first.
  errors::Error Serve();

  // Ends Serve (waits for it, at most 5 s), closes every session and the
  // socket: ReplyPaths fail afterwards and the port is free when it
  // returns. Idempotent.
  errors::Error Close();

  // The bound port (the system's choice for port 0), until Close.
  int Port() const;

  Counters Stats() const;

 private:
  DtlsEndpoint(Options options, std::shared_ptr<mycoap::internal::UdpSocket> socket, std::shared_ptr<internal::Engine> engine);
  errors::Error receive();

  const Options options_;
  const std::shared_ptr<mycoap::internal::UdpSocket> socket_;  // thread-safe itself
  const std::shared_ptr<internal::Engine> engine_;     // thread-safe itself
  const int port_;

  mutable concurrent::Mutex mu_;
  bool serving_ ABSL_GUARDED_BY(mu_) = false;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace mycoap::dtls

#endif  // DRIVERS_COAP_MYCOAP_DTLS_DTLS_ENDPOINT_H_
