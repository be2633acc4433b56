#ifndef DRIVERS_COAP_MYCOAP_DTLS_INTERNAL_ENGINE_H_
#define DRIVERS_COAP_MYCOAP_DTLS_INTERNAL_ENGINE_H_

// The DTLS server without its socket: datagrams come in through Input with
// their sender, datagrams to send leave through a Transport, decrypted ones
// through the Deliver callback. DtlsEndpoint puts a UDP socket and
// receiving threads around it; the fuzz target and the tests drive it
// directly.
//
// State: an OpenSSL context (DTLS 1.2, PSK suites only, cookie exchange
// on), one SSL object per peer address that passed the cookie exchange (a
// handshake in progress or an established session), and per receiving
// thread one SSL object that answers ClientHellos statelessly
// (DTLSv1_listen): no per-peer state exists before a valid cookie.
//
// Locks: the table lock (peer -> session, the handshake and session lists)
// is never held while a session's lock is taken; a session's lock may be
// held while the table lock is taken. No lock is held while Deliver runs or
// while the Transport sends.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <absl/base/thread_annotations.h>
#include <absl/container/flat_hash_map.h>

#include "drivers/coap/mycoap/address.h"
#include "drivers/coap/mycoap/dtls/dtls_endpoint.h"
#include "drivers/coap/mycoap/dtls/internal/records.h"
#include "drivers/coap/mycoap/reply_path.h"
#include "sdk/errors/error.h"
#include "sdk/errors/result.h"
#include "sdk/sync/mutex.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace mycoap::dtls::internal {

// Where the engine's datagrams go. Thread-safe.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual errors::Error Send(const Address& to, std::string_view datagram) = 0;
};

struct Limits {
  size_t maxSessions = 10000;
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(600);
  size_t maxHandshakes = 1000;
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(10);
};

// A line worth logging: `warn` for a warning, else debug. Lines carry
// addresses, identities and OpenSSL's reasons, never key material.
using Log = std::function<void(bool warn, const std::string& line)>;

// How often Tick does its work; also the bound on how late a key change
// closes the sessions it concerns.
inline constexpr std::chrono::milliseconds kTickInterval{100};
// The cookie secret is replaced this often; a cookie is accepted under the
// current secret and the one before.
inline constexpr std::chrono::seconds kCookieRotation{60};
// Handshakes refused past maxHandshakes are reported (a warning) at most
// this often.
inline constexpr std::chrono::seconds kRefusalReport{1};
// Records of one flight are packed into datagrams of at most this many
// bytes (and OpenSSL fragments handshake messages to fit).
inline constexpr size_t kMaxDatagramOut = 1400;

class Engine;
struct Session;

// What an SSL object's BIO reads and writes: one datagram in, the
// datagrams to send out (records packed up to kMaxDatagramOut bytes). The
// BIO's data points here.
struct Pipe {
  std::string_view in;
  bool unread = false;
  std::vector<std::string> out;
};

// What the OpenSSL callbacks of an SSL object find through
// SSL_get_app_data.
struct Binding {
  Engine* engine = nullptr;
  Session* session = nullptr;  // null for a worker's listening object
  Address peer;
};

// One peer that passed the cookie exchange: a handshake in progress, then
// an established session. Thread-safe through its own lock. A session's
// ReplyPath keeps it (and not the engine) alive; its SSL object is freed
// when it ends, after which the ReplyPath fails.
struct Session {
  Session(Engine* engine, Address from, std::string key, const ClientRandom& hello);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Address peer;
  const std::string peerKey;  // peer.Key()
  const ClientRandom random;  // of the ClientHello that started it
  Binding binding;            // constant after construction

  concurrent::Mutex mu;
  SSL* ssl ABSL_GUARDED_BY(mu) = nullptr;  // null once ended
  Pipe pipe ABSL_GUARDED_BY(mu);
  bool established ABSL_GUARDED_BY(mu) = false;
  std::string identity ABSL_GUARDED_BY(mu);
  std::shared_ptr<const std::string> key ABSL_GUARDED_BY(mu);  // the key it authenticated with
  uint64_t keyGeneration ABSL_GUARDED_BY(mu) = 0;             // the store's generation it was checked at
  std::shared_ptr<ReplyPath> reply ABSL_GUARDED_BY(mu);       // set once established; reset when ended
};

// Thread-safe: Input from any number of threads at once (each with its own
// Worker), Tick, Close and Stats from any thread.
class Engine {
 public:
  using Clock = std::chrono::steady_clock;

  // Fails when OpenSSL cannot make the server context.
  static errors::Result<std::shared_ptr<Engine>> New(Limits limits, std::shared_ptr<const KeyStore> keys,
                                                     Deliver deliver, std::shared_ptr<Transport> transport, Log log);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // One receiving thread's own state: the SSL object that answers
  // ClientHellos without a session, and buffers. Thread-compatible.
  class Worker;
  struct WorkerDeleter {
    void operator()(Worker* worker) const;
  };
  using WorkerPtr = std::unique_ptr<Worker, WorkerDeleter>;
  errors::Result<WorkerPtr> NewWorker();

  // Handles one datagram from `from` received at `now`: a ClientHello goes
  // through the cookie exchange (and, with a valid cookie, starts a
  // handshake), anything else to the session of `from`. Whatever it must
  // send leaves through the Transport before it returns, and each decrypted
  // datagram goes to Deliver.
  void Input(Worker& worker, const Address& from, std::string_view datagram, Clock::time_point now);

  // Due work, at most once per kTickInterval (other callers return at once):
  // handshake flights sent again when their timer runs out, handshakes past
  // their time-out and idle sessions closed, sessions whose key was removed
  // or changed closed, the cookie secret replaced.
  void Tick(Clock::time_point now);

  // Closes every session without telling the peers (their ReplyPaths fail
  // from now on); later input is dropped.
  void Close();

  Counters Stats() const;

  // Internal to the OpenSSL callbacks.
  struct Callbacks;

 private:
  struct Entry {
    std::shared_ptr<Session> session;
    Clock::time_point since;  // a handshake's start, a session's last datagram
    bool established = false;
  };
  using List = std::list<Entry>;
  enum class Reason { kTimeout, kIdle, kLimit, kKeyChange, kPeer, kReplaced, kFailed };

  Engine(Limits limits, std::shared_ptr<const KeyStore> keys, Deliver deliver, std::shared_ptr<Transport> transport,
         Log log);

  // A ClientHello from a peer without a session (or starting a new one).
  void answerHello(Worker& worker, const Address& from, std::string_view key, std::string_view datagram,
                   const ClientRandom& random, Clock::time_point now);
  // A datagram for an existing session.
  void feed(Worker& worker, const std::shared_ptr<Session>& session, std::string_view datagram, const Scan& scan,
            Clock::time_point now);
  // Runs the handshake of `session` (its lock held) on what its input
  // holds; moves it to the established sessions when it completes, adding
  // the session it pushed out (maxSessions) to `closing`.
  void handshake(Session& session, Clock::time_point now, std::vector<std::shared_ptr<Session>>* closing)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(session.mu) ABSL_LOCKS_EXCLUDED(mu_);
  // Reads the records of an established `session` (its lock held) into the
  // worker's plaintext buffer.
  void read(Worker& worker, Session& session, const Scan& scan) ABSL_EXCLUSIVE_LOCKS_REQUIRED(session.mu)
      ABSL_LOCKS_EXCLUDED(mu_);
  // Whether the key `session` authenticated with (its lock held) is still
  // the key of its identity.
  bool keyCurrent(Session& session) ABSL_EXCLUSIVE_LOCKS_REQUIRED(session.mu);
  // Ends `session` (its lock held): a close_notify first when `notify` and
  // it is established, then its SSL object is freed and it leaves the
  // table. Counts `reason`.
  void end(Session& session, Reason reason, bool notify) ABSL_EXCLUSIVE_LOCKS_REQUIRED(session.mu)
      ABSL_LOCKS_EXCLUDED(mu_);
  // Closes a session already taken out of the table.
  void endTaken(const std::shared_ptr<Session>& session, Reason reason);
  // Takes `session` out of the table if it is there.
  void unlist(const Session& session) ABSL_LOCKS_EXCLUDED(mu_);
  void count(Reason reason);
  void send(const Address& to, std::vector<std::string>& datagrams);
  void rotateCookieSecret(Clock::time_point now);

  friend struct Callbacks;
  // The cookie of `peer` under the current secret (`previous`: the one
  // before); `out` has room for 32 bytes.
  void cookie(const Address& peer, bool previous, unsigned char* out);

  const Limits limits_;
  const std::shared_ptr<const KeyStore> keys_;
  const Deliver deliver_;
  const std::shared_ptr<Transport> transport_;
  const Log log_;
  SSL_CTX* ctx_ = nullptr;  // set once in New

  std::atomic<bool> closed_{false};

  // The table: peer address key -> its entry in one of the two lists.
  mutable concurrent::Mutex mu_;
  absl::flat_hash_map<std::string, List::iterator> byPeer_ ABSL_GUARDED_BY(mu_);
  List sessions_ ABSL_GUARDED_BY(mu_);    // established, most recently used first
  List handshakes_ ABSL_GUARDED_BY(mu_);  // in progress, oldest first

  // Tick's own state; one caller at a time.
  concurrent::Mutex tickMu_;
  Clock::time_point nextTick_ ABSL_GUARDED_BY(tickMu_){};
  uint64_t keysSeen_ ABSL_GUARDED_BY(tickMu_) = 0;
  uint64_t refusedReported_ ABSL_GUARDED_BY(tickMu_) = 0;  // handshakesRefused when last reported
  Clock::time_point refusedReportedAt_ ABSL_GUARDED_BY(tickMu_){};

  // The cookie secrets, read by every cookie made or checked.
  mutable concurrent::Mutex cookieMu_;
  unsigned char secret_[32] ABSL_GUARDED_BY(cookieMu_){};
  unsigned char previousSecret_[32] ABSL_GUARDED_BY(cookieMu_){};
  Clock::time_point rotated_ ABSL_GUARDED_BY(cookieMu_){};

  struct AtomicCounters {
    std::atomic<uint64_t> handshakesCompleted{0}, handshakesFailed{0}, handshakesRefused{0}, cookiesSent{0},
        sessionsOpen{0}, handshakesInProgress{0}, closedIdle{0}, closedLimit{0}, closedKeyChange{0},
        closedByPeer{0}, recordsDropped{0}, delivered{0};
  };
  AtomicCounters counters_;
};

}  // namespace mycoap::dtls::internal

#endif  // DRIVERS_COAP_MYCOAP_DTLS_INTERNAL_ENGINE_H_
