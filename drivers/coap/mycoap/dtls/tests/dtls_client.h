#ifndef DRIVERS_COAP_MYCOAP_DTLS_TESTS_DTLS_CLIENT_H_
#define DRIVERS_COAP_MYCOAP_DTLS_TESTS_DTLS_CLIENT_H_

// DTLS 1.2 PSK clients on OpenSSL for the tests and the benchmark: one on a
// UDP socket (against a DtlsEndpoint), one on memory buffers (against an
// Engine driven directly), and the CoAP echo that stands in for the
// listener's message path.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/coap/mycoap/address.h"
#include "drivers/coap/mycoap/dtls/dtls_endpoint.h"
#include "drivers/coap/mycoap/message.h"
#include "sdk/sync/mutex.h"

namespace mycoap::dtls::test {

struct ClientConfig {
  std::string identity;
  std::string key;  // the key's bytes
  std::string ciphers = "PSK-AES128-CCM8";
  // The UDP client's local port on 127.0.0.1 (shared with other sockets
  // that set SO_REUSEPORT, so that one sender talks plain and secure from
  // one address); 0: the system's choice.
  int localPort = 0;
};

// The SSL object of a client and its PSK. Thread-compatible.
class ClientSsl {
 public:
  explicit ClientSsl(ClientConfig config) : config_(std::move(config)) {
    ctx_ = SSL_CTX_new(DTLS_client_method());
    if (ctx_ == nullptr) return;
    SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(ctx_, config_.ciphers.c_str()) != 1) return;
    SSL_CTX_set_psk_client_callback(ctx_, &ClientSsl::Psk);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr) return;
    SSL_set_app_data(ssl_, this);
    SSL_set_mtu(ssl_, 1400);
    SSL_set_connect_state(ssl_);
  }
  virtual ~ClientSsl() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  ClientSsl(const ClientSsl&) = delete;
  ClientSsl& operator=(const ClientSsl&) = delete;

  bool ok() const { return ssl_ != nullptr; }
  std::string Cipher() const { return ssl_ != nullptr ? SSL_get_cipher_name(ssl_) : ""; }
  // The server ended the session (close_notify or a fatal alert).
  bool Closed() const { return closed_; }

 protected:
  static unsigned int Psk(SSL* ssl, const char*, char* identity, unsigned int max_identity, unsigned char* psk,
                          unsigned int max_psk) {
    auto* self = static_cast<ClientSsl*>(SSL_get_app_data(ssl));
    if (self->config_.identity.size() + 1 > max_identity || self->config_.key.size() > max_psk) return 0;
    std::memcpy(identity, self->config_.identity.c_str(), self->config_.identity.size() + 1);
    std::memcpy(psk, self->config_.key.data(), self->config_.key.size());
    return static_cast<unsigned int>(self->config_.key.size());
  }

  // One step of the handshake: 1 done, 0 wants input, -1 failed.
  int Step() {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) return 1;
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
    closed_ = true;
    return -1;
  }
  // One read: the plaintext, or nothing (closed_ says whether for good).
  std::optional<std::string> ReadOnce() {
    char buffer[4096];
    ERR_clear_error();
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n > 0) return std::string(buffer, static_cast<size_t>(n));
    const int e = SSL_get_error(ssl_, n);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) closed_ = true;
    return std::nullopt;
  }
  bool WriteOnce(std::string_view plaintext) {
    ERR_clear_error();
    return SSL_write(ssl_, plaintext.data(), static_cast<int>(plaintext.size())) == static_cast<int>(plaintext.size());
  }

  const ClientConfig config_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool closed_ = false;
};

// A client on its own non-blocking UDP socket, connected to 127.0.0.1:port.
class UdpClient : public ClientSsl {
 public:
  UdpClient(int port, ClientConfig config) : ClientSsl(std::move(config)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ >= 0 && config_.localPort != 0) {
      const int on = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      sockaddr_in local = to;
      local.sin_port = htons(static_cast<uint16_t>(config_.localPort));
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 || ssl_ == nullptr) return;
    BIO* bio = BIO_new_dgram(fd_, BIO_NOCLOSE);
    BIO_ADDR* peer = BIO_ADDR_new();
    BIO_ADDR_rawmake(peer, AF_INET, &to.sin_addr, sizeof to.sin_addr, to.sin_port);
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, peer);
    BIO_ADDR_free(peer);
    SSL_set_bio(ssl_, bio, bio);
    connected_ = true;
  }
  ~UdpClient() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return connected_; }

  // Runs the handshake; false when it failed or did not finish in `bound`.
  bool Handshake(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    if (!connected_) return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const int step = Step();
      if (step != 0) return step == 1;
      if (!Wait(deadline)) return false;
    }
  }

  bool Send(std::string_view plaintext) { return connected_ && !closed_ && WriteOnce(plaintext); }

  // The next plaintext from the server, or nothing within `bound` (or once
  // the server closed the session).
  std::optional<std::string> Receive(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (connected_ && !closed_) {
      if (std::optional<std::string> got = ReadOnce()) return got;
      if (closed_ || !Wait(deadline)) break;
    }
    return std::nullopt;
  }

  // Bytes sent as they are, past the SSL object.
  void SendRaw(std::string_view bytes) const { (void)::send(fd_, bytes.data(), bytes.size(), 0); }

  int Fd() const { return fd_; }

  int LocalPort() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
  }

 private:
  // Waits for a datagram until `deadline`, running the DTLS timer meanwhile.
  bool Wait(std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    timeval timer{};
    const bool timing = DTLSv1_get_timeout(ssl_, &timer) == 1;
    if (timing) {
      wait = std::min(wait, std::chrono::milliseconds(timer.tv_sec * 1000 + timer.tv_usec / 1000));
    }
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (n == 0 && timing) DTLSv1_handle_timeout(ssl_);
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// A client whose datagrams are handed over by the test: what it writes
// gathers in Output, what the server sends goes in with Input.
class MemoryClient : public ClientSsl {
 public:
  explicit MemoryClient(ClientConfig config) : ClientSsl(std::move(config)) {
    if (ssl_ == nullptr) return;
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    BIO_set_mem_eof_return(out_, -1);
    SSL_set_bio(ssl_, in_, out_);
  }

  // Runs the handshake as far as the input allows: 1 done, 0 waiting, -1 failed.
  int Handshake() { return Step(); }
  bool Send(std::string_view plaintext) { return !closed_ && WriteOnce(plaintext); }
  std::optional<std::string> Receive() { return closed_ ? std::nullopt : ReadOnce(); }

  // What the client wrote since the last call, as one datagram (empty:
  // nothing).
  std::string Output() {
    std::string bytes(static_cast<size_t>(BIO_ctrl_pending(out_)), '\0');
    if (!bytes.empty()) BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
  }
  void Input(std::string_view datagram) { BIO_write(in_, datagram.data(), static_cast<int>(datagram.size())); }
  // Writes a close_notify alert (to Output).
  void Shutdown() { SSL_shutdown(ssl_); }

 private:
  BIO* in_ = nullptr;   // owned by the SSL object
  BIO* out_ = nullptr;  // owned by the SSL object
};

// A confirmable POST to "echo" with `payload`.
inline std::string Request(uint16_t message_id, std::string_view payload) {
  Message m;
  m.type = kConfirmable;
  m.code = kPost;
  m.messageId = message_id;
  m.token = std::string(reinterpret_cast<const char*>(&message_id), sizeof message_id);
  m.options.push_back(Option{kUriPath, "echo"});
  m.payload = std::string(payload);
  errors::Result<std::string> bytes = Encode(m);
  return bytes.ok() ? *bytes : std::string();
}

// The payload of an acknowledgement 2.05 with `message_id`, or nothing.
inline std::optional<std::string> AnswerOf(std::string_view datagram, uint16_t message_id) {
  errors::Result<Message> m = Parse(datagram);
  if (!m.ok() || m->type != kAcknowledgement || m->code != kContent || m->messageId != message_id) return std::nullopt;
  return m->payload;
}

// The message path's stand-in: answers each confirmable request with an
// acknowledgement 2.05 carrying "echo " and the request's payload, through
// the session it came on; records what it got. Thread-safe.
class Echo {
 public:
  struct Got {
    std::string from;
    std::string identity;
    std::string plaintext;
  };

  explicit Echo(bool record = true) : record_(record) {}

  Deliver deliver() {
    return [this](std::shared_ptr<ReplyPath> reply, const Address& from, std::string_view plaintext,
                  const std::string& identity) {
      count_.fetch_add(1, std::memory_order_relaxed);
      if (record_) {
        concurrent::MutexLock lock(&mu_);
        got_.push_back(Got{from.String(), identity, std::string(plaintext)});
      }
      errors::Result<Message> request = Parse(plaintext);
      if (!request.ok() || request->type != kConfirmable) return;
      Message ack = AcknowledgementOf(*request, kContent);
      ack.payload = "echo " + request->payload;
      errors::Result<std::string> bytes = Encode(ack);
      if (!bytes.ok() || reply == nullptr) return;
      if (!reply->Send(from, *bytes).ok()) failed_.fetch_add(1, std::memory_order_relaxed);
    };
  }

  std::vector<Got> got() const {
    concurrent::MutexLock lock(&mu_);
    return got_;
  }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  uint64_t failedReplies() const { return failed_.load(std::memory_order_relaxed); }

 private:
  const bool record_;
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> failed_{0};
  mutable concurrent::Mutex mu_;
  std::vector<Got> got_ ABSL_GUARDED_BY(mu_);
};

}  // namespace mycoap::dtls::test

#endif  // DRIVERS_COAP_MYCOAP_DTLS_TESTS_DTLS_CLIENT_H_
