#include "drivers/coap/mycoap/dtls/internal/engine.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include <fmt/format.h>

namespace mycoap::dtls::internal {

namespace {

// PSK suites with authenticated encryption only, CCM_8 first (what
// constrained devices implement); ECDHE-PSK for clients that want forward
// secrecy.
constexpr const char* kCipherList =
    "PSK-AES128-CCM8:PSK-AES256-CCM8:PSK-AES128-CCM:PSK-AES256-CCM:"
    "PSK-AES128-GCM-SHA256:PSK-AES256-GCM-SHA384:PSK-CHACHA20-POLY1305:ECDHE-PSK-CHACHA20-POLY1305";

constexpr size_t kCookieLength = 32;  // HMAC-SHA256
// Plaintext one datagram can carry at most, with room to spare: the
// worker's buffer holds all records of one datagram.
constexpr size_t kPlainBuffer = 2 * kMaxRecordBody;

// OpenSSL's reason for the last error on this thread's queue. The queue is
// kept empty between operations (SSL_get_error reads it): every path where
// a call failed clears it once the reason has been read.
std::string OpenSslReason() {
  const unsigned long e = ERR_peek_last_error();
  if (e == 0) return "no reason given";
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : fmt::format("error {:#x}", e);
}

}  // namespace

Session::Session(Engine* engine, Address from, std::string key, const ClientRandom& hello)
    : peer(std::move(from)), peerKey(std::move(key)), random(hello) {
  binding.engine = engine;
  binding.session = this;
  binding.peer = peer;
}

// Every way out of the table ends the session first; this is the backstop.
Session::~Session() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  if (ssl != nullptr) SSL_free(ssl);
}

namespace {

// --- the datagram BIO ---------------------------------------------------------

// Reads hand over the one datagram the pipe holds (then "retry"); writes
// append records to the pipe's datagrams, packing them up to
// kMaxDatagramOut bytes.
int BioWrite(BIO* bio, const char* data, int length) {
  auto* pipe = static_cast<Pipe*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (pipe == nullptr || length < 0) return -1;
  const size_t n = static_cast<size_t>(length);
  if (pipe->out.empty() || pipe->out.back().size() + n > kMaxDatagramOut) {
    pipe->out.emplace_back(data, n);
  } else {
    pipe->out.back().append(data, n);
  }
  return length;
}

int BioRead(BIO* bio, char* data, int length) {
  auto* pipe = static_cast<Pipe*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (pipe == nullptr || !pipe->unread) {
    BIO_set_retry_read(bio);
    return -1;
  }
  // A datagram longer than the reader's buffer is cut, as a datagram
  // socket would.
  const size_t n = std::min(pipe->in.size(), static_cast<size_t>(std::max(length, 0)));
  std::memcpy(data, pipe->in.data(), n);
  pipe->unread = false;
  pipe->in = {};
  return static_cast<int>(n);
}

long BioCtrl(BIO* bio, int command, long, void*) {
  auto* pipe = static_cast<Pipe*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return pipe != nullptr && pipe->unread ? static_cast<long>(pipe->in.size()) : 0;
    case BIO_CTRL_WPENDING:
      return 0;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return static_cast<long>(kMaxDatagramOut);
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 0;  // kMaxDatagramOut counts the DTLS datagram alone
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* DatagramBio() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "coaps datagram");
    if (m != nullptr) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_ctrl(m, BioCtrl);
      BIO_meth_set_create(m, BioCreate);
    }
    return m;
  }();
  return method;
}

// A new server SSL object reading and writing `pipe`, or null.
SSL* NewSsl(SSL_CTX* ctx, Pipe* pipe, Binding* binding) {
  const BIO_METHOD* method = DatagramBio();
  if (method == nullptr) return nullptr;
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    SSL_free(ssl);
    return nullptr;
  }
  BIO_set_data(bio, pipe);
  SSL_set_bio(ssl, bio, bio);  // one BIO for both directions: the SSL object owns it once
  SSL_set_mtu(ssl, kMaxDatagramOut);
  SSL_set_app_data(ssl, binding);
  return ssl;
}

// An established session holds its record buffers only while a datagram
// is read or written (TakeBuffers before, GiveBuffersBack after), so that an
// idle session costs its keys and state, some 30 KiB, rather than 65. The
// DTLS write path does not allocate them by itself.
bool TakeBuffers(SSL* ssl) { return SSL_alloc_buffers(ssl) == 1; }
// Refused (harmlessly) while a record is still pending.
void GiveBuffersBack(SSL* ssl) { SSL_free_buffers(ssl); }

// Points the BIO of `ssl` at `pipe`.
void Repipe(SSL* ssl, Pipe* pipe) { BIO_set_data(SSL_get_rbio(ssl), pipe); }

// absl's string hashing takes its own string_view, which Debian's abseil
// does not alias to std::string_view.
absl::string_view AbslView(std::string_view s) { return absl::string_view(s.data(), s.size()); }

bool SameKey(const Address& a, const Address& b) {
  char ka[Address::kMaxKey];
  char kb[Address::kMaxKey];
  const size_t na = a.KeyInto(ka, sizeof ka);
  const size_t nb = b.KeyInto(kb, sizeof kb);
  return na == nb && std::memcmp(ka, kb, na) == 0;
}

// The ReplyPath of one session: encrypts with the session's SSL object and
// sends to its peer.
class SessionReply : public ReplyPath {
 public:
  SessionReply(std::shared_ptr<Session> session, std::shared_ptr<Transport> transport)
      : session_(std::move(session)), transport_(std::move(transport)) {}

  errors::Error Send(const Address& to, std::string_view datagram) override {
    if (!SameKey(to, session_->peer)) {
      return errors::Errorf("coaps: a reply to {} cannot go through the session with {}", to.String(),
                            session_->peer.String());
    }
    if (datagram.empty()) return errors::New("coaps: an empty reply");
    std::vector<std::string> out;
    {
      concurrent::MutexLock lock(&session_->mu);
      if (session_->ssl == nullptr) return errors::Errorf("coaps: session with {} closed", session_->peer.String());
      if (!TakeBuffers(session_->ssl)) return errors::Errorf("coaps: write to {}: out of memory", session_->peer.String());
      const int n = SSL_write(session_->ssl, datagram.data(), static_cast<int>(datagram.size()));
      GiveBuffersBack(session_->ssl);
      out.swap(session_->pipe.out);
      if (n <= 0) {
        errors::Error failed = errors::Errorf("coaps: write to {}: {}", session_->peer.String(), OpenSslReason());
        ERR_clear_error();
        return failed;
      }
    }
    for (const std::string& d : out) RETURN_IF_ERROR(transport_->Send(session_->peer, d));
    return errors::Error();
  }

 private:
  // The session's lock would do, but the ReplyPath may outlive the engine:
  // it keeps what it uses.
  const std::shared_ptr<Session> session_;
  const std::shared_ptr<Transport> transport_;
};

}  // namespace

// --- the worker ---------------------------------------------------------------

class Engine::Worker {
 public:
  Worker(Engine* engine, SSL_CTX* ctx) : ctx_(ctx), client_(BIO_ADDR_new()) {
    binding_.engine = engine;
    plain_.resize(kPlainBuffer);
  }
  ~Worker() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    BIO_ADDR_free(client_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The listening SSL object, made anew when the last one became a session.
  SSL* Listener() {
    if (ssl_ == nullptr) ssl_ = NewSsl(ctx_, &pipe_, &binding_);
    return ssl_;
  }
  // Hands the listening object over (it passed a cookie exchange).
  SSL* Release() { return std::exchange(ssl_, nullptr); }
  // Drops the listening object after a fatal error.
  void Reset() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
  }

  SSL_CTX* const ctx_;
  SSL* ssl_ = nullptr;
  Pipe pipe_;
  Binding binding_;
  BIO_ADDR* const client_;
  // The plaintext of one datagram's records, and where each record's is.
  std::string plain_;
  std::vector<std::pair<size_t, size_t>> spans_;
  std::vector<std::string> out_;
};

// --- the OpenSSL callbacks ----------------------------------------------------

struct Engine::Callbacks {
  static Binding* Of(SSL* ssl) { return static_cast<Binding*>(SSL_get_app_data(ssl)); }

  static int GenerateCookie(SSL* ssl, unsigned char* cookie, unsigned int* length) {
    Binding* b = Of(ssl);
    if (b == nullptr || b->engine == nullptr) return 0;
    b->engine->cookie(b->peer, false, cookie);
    *length = kCookieLength;
    return 1;
  }

  static int VerifyCookie(SSL* ssl, const unsigned char* cookie, unsigned int length) {
    Binding* b = Of(ssl);
    if (b == nullptr || b->engine == nullptr || length != kCookieLength) return 0;
    unsigned char expected[kCookieLength];
    for (bool previous : {false, true}) {
      b->engine->cookie(b->peer, previous, expected);
      if (CRYPTO_memcmp(expected, cookie, kCookieLength) == 0) return 1;
    }
    return 0;
  }

  // Runs inside SSL_do_handshake, with the session's lock held by the
  // caller.
  static unsigned int Psk(SSL* ssl, const char* identity, unsigned char* psk, unsigned int max_psk_length)
      ABSL_NO_THREAD_SAFETY_ANALYSIS {
    Binding* b = Of(ssl);
    if (b == nullptr || b->session == nullptr || identity == nullptr) return 0;
    Session& session = *b->session;
    session.identity.assign(identity, strnlen(identity, PSK_MAX_IDENTITY_LEN));
    session.keyGeneration = b->engine->keys_->Generation();
    std::shared_ptr<const std::string> key = b->engine->keys_->Find(session.identity);
    if (key == nullptr || key->size() > max_psk_length) return 0;
    std::memcpy(psk, key->data(), key->size());
    session.key = std::move(key);
    return static_cast<unsigned int>(session.key->size());
  }
};

// --- the engine ---------------------------------------------------------------

Engine::Engine(Limits limits, std::shared_ptr<const KeyStore> keys, Deliver deliver,
               std::shared_ptr<Transport> transport, Log log)
    : limits_(limits),
      keys_(std::move(keys)),
      deliver_(std::move(deliver)),
      transport_(std::move(transport)),
      log_(std::move(log)) {}

errors::Result<std::shared_ptr<Engine>> Engine::New(Limits limits, std::shared_ptr<const KeyStore> keys,
                                                    Deliver deliver, std::shared_ptr<Transport> transport, Log log) {
  if (keys == nullptr) return errors::New("coaps: no key store");
  if (transport == nullptr) return errors::New("coaps: no transport");
  if (limits.maxSessions < 1 || limits.maxHandshakes < 1) {
    return errors::New("coaps: sessions and handshakes must be allowed at least 1");
  }
  std::shared_ptr<Engine> engine(
      new Engine(limits, std::move(keys), std::move(deliver), std::move(transport), std::move(log)));
  ERR_clear_error();
  auto failed = [](std::string_view what) { return errors::Errorf("coaps: {}: {}", what, OpenSslReason()); };
  if (DatagramBio() == nullptr) return failed("datagram BIO");
  SSL_CTX* ctx = SSL_CTX_new(DTLS_server_method());
  if (ctx == nullptr) return failed("SSL_CTX_new");
  engine->ctx_ = ctx;  // freed by the destructor from here on
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1) {
    return failed("DTLS 1.2");
  }
  if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) return failed("cipher suites");
  // No resumption (it would skip the key lookup, so a removed key would
  // still open sessions), no renegotiation, no compression; cookies on;
  // the MTU is ours, not the BIO's.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_COOKIE_EXCHANGE | SSL_OP_NO_QUERY_MTU);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Sessions give their record buffers back when drained (see also
  // TakeBuffers).
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_psk_server_callback(ctx, &Callbacks::Psk);
  SSL_CTX_set_cookie_generate_cb(ctx, &Callbacks::GenerateCookie);
  SSL_CTX_set_cookie_verify_cb(ctx, &Callbacks::VerifyCookie);
  {
    concurrent::MutexLock lock(&engine->cookieMu_);
    if (RAND_bytes(engine->secret_, sizeof engine->secret_) != 1 ||
        RAND_bytes(engine->previousSecret_, sizeof engine->previousSecret_) != 1) {
      return failed("cookie secret");
    }
    engine->rotated_ = Clock::now();
  }
  return engine;
}

Engine::~Engine() {
  Close();
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  concurrent::MutexLock lock(&cookieMu_);
  OPENSSL_cleanse(secret_, sizeof secret_);
  OPENSSL_cleanse(previousSecret_, sizeof previousSecret_);
}

void Engine::WorkerDeleter::operator()(Worker* worker) const { delete worker; }

errors::Result<Engine::WorkerPtr> Engine::NewWorker() {
  WorkerPtr worker(new Worker(this, ctx_));
  if (worker->client_ == nullptr || worker->Listener() == nullptr) {
    return errors::Errorf("coaps: a receiving thread's SSL object: {}", OpenSslReason());
  }
  return worker;
}

void Engine::cookie(const Address& peer, bool previous, unsigned char* out) {
  char key[Address::kMaxKey];
  const size_t n = peer.KeyInto(key, sizeof key);
  unsigned int length = kCookieLength;
  concurrent::MutexLock lock(&cookieMu_);
  const unsigned char* secret = previous ? previousSecret_ : secret_;
  HMAC(EVP_sha256(), secret, sizeof secret_, reinterpret_cast<const unsigned char*>(key), n, out, &length);
}

void Engine::rotateCookieSecret(Clock::time_point now) {
  concurrent::MutexLock lock(&cookieMu_);
  if (now - rotated_ < kCookieRotation) return;
  unsigned char next[sizeof secret_];
  if (RAND_bytes(next, sizeof next) != 1) return;  // keep the old ones; the next tick tries again
  std::memcpy(previousSecret_, secret_, sizeof secret_);
  std::memcpy(secret_, next, sizeof secret_);
  OPENSSL_cleanse(next, sizeof next);
  rotated_ = now;
}

void Engine::send(const Address& to, std::vector<std::string>& datagrams) {
  for (const std::string& d : datagrams) {
    // A datagram that cannot leave is one a retransmission makes up for.
    transport_->Send(to, d).IgnoreError();
  }
  datagrams.clear();
}

void Engine::Input(Worker& worker, const Address& from, std::string_view datagram, Clock::time_point now) {
  if (closed_.load(std::memory_order_acquire)) return;
  const Scan scan = ScanDatagram(datagram);
  if (!scan.wellFormed) {
    counters_.recordsDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  char key_bytes[Address::kMaxKey];
  const std::string_view key(key_bytes, from.KeyInto(key_bytes, sizeof key_bytes));
  std::shared_ptr<Session> session;
  {
    concurrent::MutexLock lock(&mu_);
    auto it = byPeer_.find(AbslView(key));
    if (it != byPeer_.end()) {
      Entry& entry = *it->second;
      // A ClientHello with another random is a new handshake from this
      // address (a restarted client): it goes through the cookie
      // exchange, and replaces the session once it has a valid cookie.
      if (!scan.clientHello || entry.session->random == scan.random) {
        session = entry.session;
        if (entry.established) {
          entry.since = now;
          sessions_.splice(sessions_.begin(), sessions_, it->second);
        }
      }
    }
  }
  if (session != nullptr) {
    feed(worker, session, datagram, scan, now);
    return;
  }
  if (!scan.clientHello) {
    counters_.recordsDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  answerHello(worker, from, key, datagram, scan.random, now);
}

void Engine::answerHello(Worker& worker, const Address& from, std::string_view key, std::string_view datagram,
                         const ClientRandom& random, Clock::time_point now) {
  SSL* listener = worker.Listener();
  if (listener == nullptr) {
    counters_.recordsDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  worker.binding_.peer = from;
  worker.pipe_.in = datagram;
  worker.pipe_.unread = true;
  const int listened = DTLSv1_listen(listener, worker.client_);
  ERR_clear_error();  // what it refused is counted, not explained
  worker.pipe_.unread = false;
  worker.pipe_.in = {};
  if (listened <= 0) {
    if (!worker.pipe_.out.empty()) {
      counters_.cookiesSent.fetch_add(1, std::memory_order_relaxed);
      send(from, worker.pipe_.out);
    } else {
      counters_.recordsDropped.fetch_add(1, std::memory_order_relaxed);
    }
    if (listened < 0) worker.Reset();
    return;
  }
  worker.pipe_.out.clear();

  // A valid cookie: the listening object carries on as this peer's
  // handshake, if there is room for one more.
  auto session = std::make_shared<Session>(this, from, std::string(key), random);
  std::shared_ptr<Session> replaced;
  std::vector<std::shared_ptr<Session>> closing;
  std::vector<std::string> out;
  bool refused = false;
  {
    concurrent::MutexLock session_lock(&session->mu);
    {
      concurrent::MutexLock lock(&mu_);
      if (closed_.load(std::memory_order_acquire)) return;
      auto it = byPeer_.find(AbslView(key));
      // Another thread started this handshake from a copy of the same
      // ClientHello: this copy is a retransmission.
      if (it != byPeer_.end() && it->second->session->random == random) return;
      if (handshakes_.size() >= limits_.maxHandshakes) {
        refused = true;
      } else {
        if (it != byPeer_.end()) {
          Entry& old = *it->second;
          replaced = old.session;
          (old.established ? counters_.sessionsOpen : counters_.handshakesInProgress)
              .fetch_sub(1, std::memory_order_relaxed);
          (old.established ? sessions_ : handshakes_).erase(it->second);
          byPeer_.erase(it);
        }
        handshakes_.push_back(Entry{session, now, false});
        byPeer_.emplace(std::string(key), std::prev(handshakes_.end()));
        counters_.handshakesInProgress.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (refused) {
      // Tick reports the refusals, at most one line a second.
      counters_.handshakesRefused.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    session->ssl = worker.Release();
    Repipe(session->ssl, &session->pipe);
    SSL_set_app_data(session->ssl, &session->binding);
    handshake(*session, now, &closing);
    out.swap(session->pipe.out);
  }
  send(from, out);
  if (replaced != nullptr) endTaken(replaced, Reason::kReplaced);
  for (const std::shared_ptr<Session>& s : closing) endTaken(s, Reason::kLimit);
}

void Engine::feed(Worker& worker, const std::shared_ptr<Session>& session, std::string_view datagram,
                  const Scan& scan, Clock::time_point now) {
  std::vector<std::shared_ptr<Session>> closing;
  std::shared_ptr<ReplyPath> reply;
  std::string identity;
  worker.spans_.clear();
  {
    concurrent::MutexLock lock(&session->mu);
    if (session->ssl == nullptr) {  // ended while this datagram was on its way
      counters_.recordsDropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    session->pipe.in = datagram;
    session->pipe.unread = true;
    if (!session->established) handshake(*session, now, &closing);
    if (session->ssl != nullptr && session->established) {
      if (session->keyGeneration != keys_->Generation() && !keyCurrent(*session)) {
        end(*session, Reason::kKeyChange, true);
      } else {
        // Taken before the read: a close_notify after the data ends the
        // session, and the data is still delivered (its replies fail).
        reply = session->reply;
        identity = session->identity;
        if (!TakeBuffers(session->ssl)) {
          counters_.recordsDropped.fetch_add(1, std::memory_order_relaxed);
        } else {
          read(worker, *session, scan);
          if (session->ssl != nullptr) GiveBuffersBack(session->ssl);
        }
      }
    }
    session->pipe.unread = false;
    session->pipe.in = {};
    worker.out_.swap(session->pipe.out);
  }
  send(session->peer, worker.out_);
  for (const std::shared_ptr<Session>& s : closing) endTaken(s, Reason::kLimit);
  for (const auto& [at, length] : worker.spans_) {
    counters_.delivered.fetch_add(1, std::memory_order_relaxed);
    if (!deliver_) continue;
    try {
      deliver_(reply, session->peer, std::string_view(worker.plain_).substr(at, length), identity);
    } catch (const std::exception& e) {
      if (log_) log_(true, fmt::format("coaps: the handler of a datagram from {} threw: {}", session->peer.String(), e.what()));
    } catch (...) {
      if (log_) log_(true, fmt::format("coaps: the handler of a datagram from {} threw", session->peer.String()));
    }
  }
}

void Engine::handshake(Session& session, Clock::time_point now, std::vector<std::shared_ptr<Session>>* closing) {
  const int done = SSL_do_handshake(session.ssl);
  if (done != 1) {
    const int error = SSL_get_error(session.ssl, done);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
    if (log_) {
      log_(false, fmt::format("coaps: handshake with {} failed: {}{}", session.peer.String(), OpenSslReason(),
                              session.identity.empty() ? "" : fmt::format(" (identity {:?})", session.identity)));
    }
    ERR_clear_error();
    end(session, Reason::kFailed, false);
    return;
  }
  // The key may have been replaced while the handshake ran.
  if (!keyCurrent(session)) {
    if (log_) {
      log_(false, fmt::format("coaps: handshake with {} (identity {:?}) used a key no longer in force",
                              session.peer.String(), session.identity));
    }
    end(session, Reason::kKeyChange, true);
    return;
  }
  session.established = true;
  // Shares the session (the table holds it, so the count is above zero).
  std::shared_ptr<Session> self;
  {
    concurrent::MutexLock lock(&mu_);
    auto it = byPeer_.find(session.peerKey);
    if (it != byPeer_.end() && it->second->session.get() == &session) {
      self = it->second->session;
      Entry& entry = *it->second;
      entry.established = true;
      entry.since = now;
      sessions_.splice(sessions_.begin(), handshakes_, it->second);
      counters_.handshakesInProgress.fetch_sub(1, std::memory_order_relaxed);
      counters_.sessionsOpen.fetch_add(1, std::memory_order_relaxed);
      while (sessions_.size() > limits_.maxSessions) {
        Entry& oldest = sessions_.back();
        closing->push_back(oldest.session);
        byPeer_.erase(oldest.session->peerKey);
        sessions_.pop_back();
        counters_.sessionsOpen.fetch_sub(1, std::memory_order_relaxed);
      }
    }
  }
  if (self == nullptr) {  // timed out and taken out of the table meanwhile
    end(session, Reason::kTimeout, false);
    return;
  }
  session.reply = std::make_shared<SessionReply>(std::move(self), transport_);
  counters_.handshakesCompleted.fetch_add(1, std::memory_order_relaxed);
  if (log_) {
    log_(false, fmt::format("coaps: session with {} established, identity {:?}, {}", session.peer.String(),
                            session.identity, SSL_get_cipher_name(session.ssl)));
  }
}

void Engine::read(Worker& worker, Session& session, const Scan& scan) {
  size_t used = 0;
  while (session.ssl != nullptr && worker.plain_.size() - used >= kMaxRecordBody) {
    const int n = SSL_read(session.ssl, worker.plain_.data() + used, static_cast<int>(worker.plain_.size() - used));
    if (n > 0) {
      worker.spans_.emplace_back(used, static_cast<size_t>(n));
      used += static_cast<size_t>(n);
      // Every record was data and has been read: the datagram is done,
      // without asking once more.
      if (scan.records == scan.applicationData && worker.spans_.size() == scan.records) break;
      continue;
    }
    const int error = SSL_get_error(session.ssl, n);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
    if (error == SSL_ERROR_ZERO_RETURN) {
      if (log_) log_(false, fmt::format("coaps: session with {} closed by the peer", session.peer.String()));
      end(session, Reason::kPeer, true);
    } else {
      if (log_) {
        log_(false, fmt::format("coaps: session with {} ended: {}", session.peer.String(), OpenSslReason()));
      }
      ERR_clear_error();
      end(session, Reason::kPeer, false);
    }
  }
  // Application data that yields nothing did not decrypt (or repeated a
  // record already seen).
  if (scan.applicationData > 0 && worker.spans_.empty()) {
    counters_.recordsDropped.fetch_add(1, std::memory_order_relaxed);
  }
}

bool Engine::keyCurrent(Session& session) {
  const uint64_t generation = keys_->Generation();
  std::shared_ptr<const std::string> now = keys_->Find(session.identity);
  if (now == nullptr || session.key == nullptr || *now != *session.key) return false;
  session.key = std::move(now);
  session.keyGeneration = generation;
  return true;
}

void Engine::end(Session& session, Reason reason, bool notify) {
  if (session.ssl == nullptr) return;
  if (notify && SSL_is_init_finished(session.ssl) && TakeBuffers(session.ssl)) {
    SSL_shutdown(session.ssl);  // writes close_notify into the pipe
    ERR_clear_error();
  }
  SSL_free(session.ssl);
  session.ssl = nullptr;
  session.reply.reset();
  session.key.reset();
  unlist(session);
  count(reason);
}

void Engine::endTaken(const std::shared_ptr<Session>& session, Reason reason) {
  std::vector<std::string> out;
  {
    concurrent::MutexLock lock(&session->mu);
    if (session->ssl == nullptr) return;
    if (log_) {
      const char* why = reason == Reason::kIdle      ? "idle"
                        : reason == Reason::kLimit   ? "pushed out by a newer session"
                        : reason == Reason::kTimeout ? "handshake timed out"
                        : reason == Reason::kReplaced ? "replaced by a new handshake"
                                                      : "key removed or changed";
      log_(false, fmt::format("coaps: session with {} closed: {}", session->peer.String(), why));
    }
    // A peer that is still there learns that its session has gone.
    end(*session, reason, reason != Reason::kTimeout && reason != Reason::kReplaced);
    out.swap(session->pipe.out);
  }
  send(session->peer, out);
}

void Engine::unlist(const Session& session) {
  concurrent::MutexLock lock(&mu_);
  auto it = byPeer_.find(session.peerKey);
  if (it == byPeer_.end() || it->second->session.get() != &session) return;
  if (it->second->established) {
    sessions_.erase(it->second);
    counters_.sessionsOpen.fetch_sub(1, std::memory_order_relaxed);
  } else {
    handshakes_.erase(it->second);
    counters_.handshakesInProgress.fetch_sub(1, std::memory_order_relaxed);
  }
  byPeer_.erase(it);
}

void Engine::count(Reason reason) {
  switch (reason) {
    case Reason::kTimeout:
    case Reason::kFailed:
      counters_.handshakesFailed.fetch_add(1, std::memory_order_relaxed);
      break;
    case Reason::kIdle:
      counters_.closedIdle.fetch_add(1, std::memory_order_relaxed);
      break;
    case Reason::kLimit:
      counters_.closedLimit.fetch_add(1, std::memory_order_relaxed);
      break;
    case Reason::kKeyChange:
      counters_.closedKeyChange.fetch_add(1, std::memory_order_relaxed);
      break;
    case Reason::kPeer:
    case Reason::kReplaced:
      counters_.closedByPeer.fetch_add(1, std::memory_order_relaxed);
      break;
  }
}

void Engine::Tick(Clock::time_point now) {
  if (!tickMu_.TryLock()) return;
  if (now < nextTick_) {
    tickMu_.Unlock();
    return;
  }
  nextTick_ = now + kTickInterval;
  rotateCookieSecret(now);
  const uint64_t generation = keys_->Generation();
  const bool keys_changed = generation != keysSeen_;
  keysSeen_ = generation;

  const uint64_t refused = counters_.handshakesRefused.load(std::memory_order_relaxed);
  if (refused != refusedReported_ && now - refusedReportedAt_ >= kRefusalReport) {
    if (log_) {
      log_(true, fmt::format("coaps: {} new handshakes refused: {} in progress already (maxHandshakes)",
                             refused - refusedReported_,
                             limits_.maxHandshakes));
    }
    refusedReported_ = refused;
    refusedReportedAt_ = now;
  }

  std::vector<std::pair<std::shared_ptr<Session>, Reason>> expired;
  std::vector<std::shared_ptr<Session>> pending;  // handshakes, for their timers
  std::vector<std::shared_ptr<Session>> check;    // sessions, for their keys
  {
    concurrent::MutexLock lock(&mu_);
    auto take = [&](List& list, List::iterator it, Reason reason) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      expired.emplace_back(it->session, reason);
      byPeer_.erase(it->session->peerKey);
      list.erase(it);
    };
    while (!handshakes_.empty() && now - handshakes_.front().since >= limits_.handshakeTimeout) {
      take(handshakes_, handshakes_.begin(), Reason::kTimeout);
      counters_.handshakesInProgress.fetch_sub(1, std::memory_order_relaxed);
    }
    while (!sessions_.empty() && now - sessions_.back().since >= limits_.idleTimeout) {
      take(sessions_, std::prev(sessions_.end()), Reason::kIdle);
      counters_.sessionsOpen.fetch_sub(1, std::memory_order_relaxed);
    }
    pending.reserve(handshakes_.size());
    for (const Entry& e : handshakes_) pending.push_back(e.session);
    if (keys_changed) {
      check.reserve(sessions_.size());
      for (const Entry& e : sessions_) check.push_back(e.session);
    }
  }
  tickMu_.Unlock();

  for (const auto& [session, reason] : expired) endTaken(session, reason);
  std::vector<std::string> out;
  for (const std::shared_ptr<Session>& session : pending) {
    {
      concurrent::MutexLock lock(&session->mu);
      if (session->ssl == nullptr || session->established) continue;
      timeval left{};
      if (DTLSv1_get_timeout(session->ssl, &left) != 1 || left.tv_sec > 0 || left.tv_usec > 0) continue;
      if (DTLSv1_handle_timeout(session->ssl) < 0) {
        if (log_) {
          log_(false, fmt::format("coaps: handshake with {} failed: {}", session->peer.String(), OpenSslReason()));
        }
        ERR_clear_error();
        end(*session, Reason::kFailed, false);
      }
      out.swap(session->pipe.out);
    }
    send(session->peer, out);
  }
  for (const std::shared_ptr<Session>& session : check) {
    {
      concurrent::MutexLock lock(&session->mu);
      if (session->ssl == nullptr || !session->established || keyCurrent(*session)) continue;
      if (log_) {
        log_(false, fmt::format("coaps: session with {} closed: key of identity {:?} removed or changed",
                                session->peer.String(), session->identity));
      }
      end(*session, Reason::kKeyChange, true);
      out.swap(session->pipe.out);
    }
    send(session->peer, out);
  }
}

void Engine::Close() {
  closed_.store(true, std::memory_order_release);
  List sessions;
  List handshakes;
  {
    concurrent::MutexLock lock(&mu_);
    sessions.swap(sessions_);
    handshakes.swap(handshakes_);
    byPeer_.clear();
    counters_.sessionsOpen.store(0, std::memory_order_relaxed);
    counters_.handshakesInProgress.store(0, std::memory_order_relaxed);
  }
  for (List* list : {&sessions, &handshakes}) {
    for (Entry& e : *list) {
      concurrent::MutexLock lock(&e.session->mu);
      if (e.session->ssl == nullptr) continue;
      SSL_free(e.session->ssl);
      e.session->ssl = nullptr;
      e.session->reply.reset();
      e.session->key.reset();
      e.session->pipe.out.clear();
    }
  }
}

Counters Engine::Stats() const {
  Counters c;
  c.handshakesCompleted = counters_.handshakesCompleted.load(std::memory_order_relaxed);
  c.handshakesFailed = counters_.handshakesFailed.load(std::memory_order_relaxed);
  c.handshakesRefused = counters_.handshakesRefused.load(std::memory_order_relaxed);
  c.cookiesSent = counters_.cookiesSent.load(std::memory_order_relaxed);
  c.sessionsOpen = counters_.sessionsOpen.load(std::memory_order_relaxed);
  c.handshakesInProgress = counters_.handshakesInProgress.load(std::memory_order_relaxed);
  c.closedIdle = counters_.closedIdle.load(std::memory_order_relaxed);
  c.closedLimit = counters_.closedLimit.load(std::memory_order_relaxed);
  c.closedKeyChange = counters_.closedKeyChange.load(std::memory_order_relaxed);
  c.closedByPeer = counters_.closedByPeer.load(std::memory_order_relaxed);
  c.recordsDropped = counters_.recordsDropped.load(std::memory_order_relaxed);
  c.delivered = counters_.delivered.load(std::memory_order_relaxed);
  return c;
}

}  // namespace mycoap::dtls::internal
