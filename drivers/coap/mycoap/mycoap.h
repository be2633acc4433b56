#ifndef DRIVERS_COAP_MYCOAP_MYCOAP_H_
#define DRIVERS_COAP_MYCOAP_MYCOAP_H_

// The driver's CoAP server endpoint: one UDP socket and a fixed number of
// handler threads that each receive datagrams (several at a time) and
// handle them to the end themselves: parse, route by path, call the
// handler, send back its reply. No datagram changes threads on its way.
//
// What peers observe:
//  - Every datagram of at most 1500 bytes is handled on the handler thread
//    that received it; longer ones are dropped. Unparsable ones are logged through the
//    standard logger as "Error parsing <error>" (at most 5 lines a second;
//    the next line written says how many were left out) and get no answer.
//  - The path (the Uri-Path values joined with "/") picks the handler by the
//    mux current when the datagram is handled. With no match a confirmable
//    request gets an acknowledgement 4.04 with its message ID and token and
//    nothing else; other messages get nothing.
//  - The handler's reply, if any, is encoded and sent from the listening
//    socket to the sender. A reply that cannot be encoded, does not fit in
//    one datagram or cannot be sent is counted and logged (WARN, at most 5
//    lines a second), and a reply never sent is not kept for duplicates.
//  - Confirmable requests are deduplicated (RFC 7252 section 4.5) by sender
//    and message ID: every copy is acknowledged, the handler runs once. A
//    copy that arrives while the first is still being handled gets nothing
//    (the acknowledgement is on its way); a copy that arrives later gets
//    the bytes sent for the first, without calling the handler; when the
//    handler gave no reply, the exchange is forgotten and the next copy is
//    handled again. Exchanges are kept 247 s, within Options' limits.
//    Non-confirmable messages are handled every time.
//  - Block-wise transfer (RFC 7959): a body sent in Block1 blocks is
//    collected per sender and path (each block its own exchange, answered
//    2.31 Continue) and handled once, whole, with its last block; a block
//    out of order or missing gets 4.08, a body past maxBodySize 4.13 with
//    Size1. A reply longer than one block (1024 bytes, or the smaller size
//    a request's Block2 asks for) leaves in Block2 blocks, the later ones
//    served from the kept reply without calling the handler again. Bodies in
//    progress and kept replies are bounded in number and bytes (the least
//    recently used go first) and dropped after 60 s without use. A reply
//    past maxBodySize is answered 5.00 instead.
//  - A request with a critical option this listener does not know (RFC
//    7252 section 5.4.1) is not handled: a confirmable one gets 4.02, a
//    non-confirmable one nothing.
//  - Datagrams that no thread has taken yet wait in the socket's receive
//    buffer (receiveBuffer). When it is full the system drops new ones and
//    counts them; the listener reads that count, adds it to DroppedFull and
//    says how many were dropped (a warning, at most one line a second). A
//    confirmable sender sends a dropped message again.
//
// Once the socket is bound the listener logs "coap: listening on <address>"
// (INFO), which names the port the system chose for port 0.
//
// Secure CoAP (coaps): with Options::dtls set, Listen opens a DTLS endpoint
// (dtls/dtls_endpoint.h) beside the plain socket, and Serve serves it on
// threads of its own. Every datagram a session decrypts takes the same way
// as a plain one (parse, deduplication, block-wise transfer, route,
// handler) with Request::identity set to the session's PSK identity, and
// its replies go back encrypted through that session. A secure sender is
// never taken for a plain one at the same address and port, nor for another
// identity's session there: exchanges, bodies in progress and kept replies
// are keyed by address and identity. With Options::plainUdp false no plain
// socket opens at all.
//
// Addresses: network "udp" with address ":5683" listens on every local
// address, IPv6 and IPv4 on one dual-stack socket (IPv4 senders appear as
// ::ffff:a.b.c.d); where the system has no IPv6 it falls back to IPv4 alone.
// "udp4" and "udp6" keep to one family; a host or IP literal before the
// colon ("127.0.0.1:0", "[::1]:5683") listens on that address only.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <absl/base/thread_annotations.h>

#include "drivers/coap/mycoap/address.h"
#include "drivers/coap/mycoap/dtls/dtls_endpoint.h"
#include "drivers/coap/mycoap/internal/drop_report.h"
#include "drivers/coap/mycoap/message.h"
#include "drivers/coap/mycoap/mux.h"
#include "drivers/coap/mycoap/reply_path.h"
#include "sdk/config/coap_config.h"
#include "sdk/errors/error.h"
#include "sdk/logger/line_limit.h"
#include "sdk/mq/completion_source.h"
#include "sdk/sync/mutex.h"

namespace mycoap {

namespace internal {
class BodyAssembler;
class ExchangeCache;
class ReplyStore;
class UdpSocket;
class ReceiveBatch;
class SocketWait;
}  // namespace internal

// What ListenAndServer returns when Close ended the serving loop (compare
// with Error::Is).
const errors::Error& ErrListenerClosed();

// Recommended limits. A handler holds its route's script lock only while
// the script runs and then writes to the broker, which may take seconds
// when the broker is slow: a few threads keep one slow write from holding up
// every device, and the queue takes a burst of a few seconds of traffic
// (about 1.5 MB of datagrams at most). The cache keeps every exchange its
// full 247 s up to about 400 confirmable requests a second (100000 / 247);
// faster than that, the oldest go early, which only matters for a
// retransmission that comes late (at 5,000 a second an exchange is still
// kept 20 s, past a sender's first retransmissions). Its bytes are about
// 100 a typical entry, so 16 MiB leaves room for acknowledgement texts of
// a few hundred bytes. The process configuration's `coap` defaults are
// these.
// Handler threads: each receives datagrams and handles them to the end
// itself. The scripts of one configuration run one at a time, so threads
// beyond a few only contend for the script engine. The receive buffer holds
// the datagrams no thread has taken yet: 4 MiB is a burst of about 2,000
// datagrams (the system books about 2 KiB for each small one).
// Receiving threads by default: one per CPU, at most kMaxDefaultHandlerThreads.
// Each handles what it receives to the end, so threads beyond the CPUs only
// add context switches (measured: on 2 CPUs, 2 threads reach 0.95 of the
// ceiling at 0.24 switches a message, 4 threads 0.76 at 0.46, 8 threads 0.64
// at 0.86); scripts of one configuration run one at a time anyway.
inline constexpr int kMaxDefaultHandlerThreads = 4;
int DefaultHandlerThreads();

// Thread-safe: ListenAndServer blocks its own thread; Close, SetMux, Port and
// the counters may be called from any thread meanwhile. Destroy a MyCoap
// only after its ListenAndServer has returned.
class MyCoap {
 public:
  struct Options {
    int handlerThreads = DefaultHandlerThreads();  // at least 1
    // The next four default to the configuration's (coap section).
    size_t receiveBuffer = driver::CoapConfig::kReceiveBuffer;  // bytes of datagrams waiting; 0: the system's default
    size_t exchangeEntries = driver::CoapConfig::kExchangeEntries;  // 0 turns deduplication off
    size_t exchangeBytes = driver::CoapConfig::kExchangeBytes;  // keys plus acknowledgement bytes; 0 turns it off
    // Request bodies (assembled from Block1 blocks) and replies (sent in
    // Block2 blocks), in bytes: industrial payloads are kilobytes.
    size_t maxBodySize = driver::CoapConfig::kMaxBodySize;
    // The plain UDP socket on Listen's address; false: none (then dtls
    // must be set).
    bool plainUdp = true;
    // The secure endpoint Listen opens beside the plain socket, on its own
    // network and address; none: no coaps.
    std::optional<dtls::Options> dtls = std::nullopt;
    // The keys its handshakes look up (replaced while it serves by whoever
    // holds the store); null: no key, every handshake fails.
    std::shared_ptr<const dtls::KeyStore> keys = nullptr;
    // The broker's answers that complete the handlers' publishes: when
    // set, the plain socket's receiving threads also wait on the broker's
    // socket and read them (see mq::CompletionSource), so that a reply sent
    // on an acknowledgement leaves from a thread that is awake already.
    // Null: the broker's backend reads them on its own thread. It must
    // outlive the listener.
    mq::CompletionSource* completions = nullptr;
  };

  MyCoap();
  explicit MyCoap(Options options);
  ~MyCoap();
  MyCoap(const MyCoap&) = delete;
  MyCoap& operator=(const MyCoap&) = delete;

  // Opens the socket on `network` ("udp", "udp4", "udp6") and `address`
  // ("host:port"; port 0 lets the system choose, see Port) and serves with
  // `mux` (null: no routes) until Close or a receive error: Listen, then
  // Serve.
  errors::Error ListenAndServer(std::string_view network, std::string_view address,
                                std::shared_ptr<const ServeMux> mux);

  // Starts the handler threads and binds the socket, so that a caller
  // learns at once whether the listener can serve. Fails when the handler
  // threads cannot start, the address does not resolve or the socket cannot
  // be bound (a port in use, or this MyCoap listening already). With
  // Options::dtls it binds the secure endpoint too, and fails (nothing left
  // open) when that fails. Datagrams that arrive before Serve wait in the
  // sockets.
  errors::Error Listen(std::string_view network, std::string_view address);

  // Serves the socket Listen bound (and the secure endpoint) with `mux`
  // (null: no routes) until Close or a receive error on either, which
  // closes the other. It returns, after the handlers of the datagrams
  // already received have finished, ErrListenerClosed() after Close, or the
  // receive error that ended the loop; at once with an error when Listen
  // has not bound a socket or another Serve runs.
  errors::Error Serve(std::shared_ptr<const ServeMux> mux);

  // Routes the datagrams handled from now on with `mux` (null: no routes).
  // The socket stays open.
  void SetMux(std::shared_ptr<const ServeMux> mux);

  // Closes the socket if one is open, and the secure endpoint with its
  // sessions: the serving loop ends promptly and the ports are free again
  // when Close returns. Datagrams already received are
  // still handled, but their replies are not sent. No error when nothing is
  // open; a Close that comes before ListenAndServer has opened its socket
  // (Port() still 0) finds nothing to close. Fails when the loop has not
  // left the socket within 5 s (the socket stays open; Close again) or when
  // the system reports an error closing it (the socket is gone all the same).
  errors::Error Close();

  // The bound port while listening, else 0 (also when plain UDP is off).
  int Port() const;
  // The secure endpoint's port while listening, else 0.
  int SecurePort() const;
  // The secure endpoint's counters while listening; none without one.
  std::optional<dtls::Counters> SecureStats() const;

  // Counters since construction. DroppedFull counts the datagrams the
  // system dropped because the receive buffer was full.
  uint64_t RepliesNotSent() const { return repliesNotSent_.load(std::memory_order_relaxed); }
  uint64_t Received() const { return received_.load(std::memory_order_relaxed); }
  uint64_t DroppedFull() const { return droppedFull_.load(std::memory_order_relaxed); }
  // The receive buffer the system granted, in bytes (0 before Listen).
  size_t ReceiveBuffer() const;
  uint64_t DroppedOversized() const { return droppedOversized_.load(std::memory_order_relaxed); }
  uint64_t ParseErrors() const { return parseErrors_.load(std::memory_order_relaxed); }
  uint64_t DuplicatesAnswered() const { return duplicatesAnswered_.load(std::memory_order_relaxed); }
  uint64_t DuplicatesInProgress() const { return duplicatesInProgress_.load(std::memory_order_relaxed); }
  uint64_t ExchangesEvicted() const;

  // What handled requests got, counted as their reply goes out (a
  // retransmission answered from the exchange store is counted as a
  // duplicate instead): an answer (2.xx, or an empty acknowledgement), 4.04,
  // another 4.xx refusal (options, blocks, sizes), 5.xx, or no reply at all
  // (the handler gave none, or a non-confirmable request).
  enum class Outcome { kAnswered, kNotFound, kRefused, kServerError, kNoReply };
  static constexpr size_t kOutcomes = 5;
  uint64_t Outcomes(Outcome outcome) const {
    return outcomes_[static_cast<size_t>(outcome)].load(std::memory_order_relaxed);
  }

 private:
  struct Pending;
  // One receiving thread's loop: returns the error that ends it.
  errors::Error receive(const std::shared_ptr<internal::UdpSocket>& socket);
  // receive for a thread that also reads Options::completions.
  errors::Error receiveServing(const std::shared_ptr<internal::UdpSocket>& socket, mq::CompletionSource& completions,
                               internal::SocketWait wait);
  // Handles the datagrams of one receive (reporting the system's drops
  // first when `drops`, the count last seen, moved).
  void handleBatch(const std::shared_ptr<internal::UdpSocket>& socket, const internal::ReceiveBatch& batch,
                   uint64_t* drops);
  // Sends the replies the calling thread queued since BeginBatch, and
  // counts and logs those that could not leave.
  void flushReplies(internal::UdpSocket& socket);
  // Handles one datagram on the thread that received it; replies go back
  // on `path`.
  void handle(const std::shared_ptr<ReplyPath>& path, const Address& from, std::string_view datagram,
              std::string identity);
  // The secure endpoint's loop, on a thread of its own beside the plain
  // receiving threads (or alone on Serve's thread without plain UDP).
  errors::Error serveSecure(const std::shared_ptr<dtls::DtlsEndpoint>& secure,
                            const std::shared_ptr<internal::UdpSocket>& socket);
  // Counts what the system dropped since the last look; logs it at most
  // once a second.
  void reportDrops(const internal::UdpSocket& socket, bool flush);
  // What a parsed request gets: refusals of options and blocks, the
  // Block1 and Block2 transfers, or the handler, whose reply is finished
  // and sent when it comes.
  void respond(Request request, Pending pending);
  // The handler's reply as it goes out: the Block1 of a collected body, a
  // long reply's first Block2 block (the whole kept for the others).
  std::optional<Message> finish(const Pending& pending, std::optional<Message> reply);
  // Encodes, records for duplicates and sends a reply (or records that
  // there is none).
  void send(const Pending& pending, std::optional<Message> reply);
  static Outcome OutcomeOf(const std::optional<Message>& reply);
  // Block `want` of the long reply `whole`, as the reply to `request`.
  static std::optional<Message> blockOfReply(const Message& whole, const Message& request, const Block& want);
  std::shared_ptr<const ServeMux> currentMux() const;

  const Options options_;
  const std::unique_ptr<internal::ExchangeCache> exchanges_;  // thread-safe itself
  const std::unique_ptr<internal::BodyAssembler> bodies_;     // thread-safe itself
  const std::unique_ptr<internal::ReplyStore> replies_;       // thread-safe itself

  // Counters: atomics, each on its own.
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> droppedFull_{0};
  std::atomic<uint64_t> droppedOversized_{0};
  std::atomic<uint64_t> parseErrors_{0};
  std::atomic<uint64_t> duplicatesAnswered_{0};
  std::atomic<uint64_t> duplicatesInProgress_{0};
  std::atomic<uint64_t> repliesNotSent_{0};
  std::array<std::atomic<uint64_t>, kOutcomes> outcomes_{};

  // Lines that outside input provokes, limited per kind (thread-safe).
  logger::LineLimit parseLines_{5, std::chrono::seconds(1)};
  logger::LineLimit replyLines_{5, std::chrono::seconds(1)};

  // The mux: read by every datagram, replaced by SetMux. Each receiving
  // thread keeps its own copy and takes the lock only when the generation
  // says a newer one was set.
  mutable concurrent::Mutex muxMu_;
  std::shared_ptr<const ServeMux> mux_ ABSL_GUARDED_BY(muxMu_);
  std::atomic<uint64_t> muxGeneration_{0};

  // Drops the system reported, and the one line a second about them.
  concurrent::Mutex dropsMu_;
  uint64_t dropsSeen_ ABSL_GUARDED_BY(dropsMu_) = 0;
  internal::DropReport dropReport_ ABSL_GUARDED_BY(dropsMu_){std::chrono::seconds(1)};

  // Replies whose handler has not answered yet; the destructor waits for
  // them.
  std::atomic<int64_t> pendingReplies_{0};

  // The socket's lifecycle. Close shuts the socket down, waits (with the
  // mutex released) until the receiving threads have left it, and closes it.
  mutable concurrent::Mutex mu_;
  std::shared_ptr<internal::UdpSocket> socket_ ABSL_GUARDED_BY(mu_);  // open socket, or null
  std::shared_ptr<dtls::DtlsEndpoint> secure_ ABSL_GUARDED_BY(mu_);   // open secure endpoint, or null
  bool listening_ ABSL_GUARDED_BY(mu_) = false;       // Listen bound socket_, Serve has not ended
  bool serving_ ABSL_GUARDED_BY(mu_) = false;         // a Serve is running
  bool closeRequested_ ABSL_GUARDED_BY(mu_) = false;  // Close asks the threads to leave
};

}  // namespace mycoap

#endif  // DRIVERS_COAP_MYCOAP_MYCOAP_H_
