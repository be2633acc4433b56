#include "drivers/coap/mycoap/mycoap.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "drivers/coap/mycoap/internal/block_transfer.h"
#include "drivers/coap/mycoap/internal/drop_report.h"
#include "drivers/coap/mycoap/internal/exchange_cache.h"
#include "drivers/coap/mycoap/internal/socket_wait.h"
#include "drivers/coap/mycoap/internal/udp_socket.h"
#include "sdk/logger/line_limit.h"
#include "sdk/logger/logger.h"
#include "sdk/sync/thread.h"

namespace mycoap {

int DefaultHandlerThreads() {
  const unsigned cpus = std::thread::hardware_concurrency();
  return cpus == 0 ? kMaxDefaultHandlerThreads : std::min(static_cast<int>(cpus), kMaxDefaultHandlerThreads);
}

namespace {

// A receiving thread looks for a Close and for drops to report at least
// this often, even when no datagram comes.
constexpr std::chrono::milliseconds kReceiveBound{1000};
// Datagrams one receive takes at most: several per system call when they
// queue up, few enough that the other threads get their share.
constexpr size_t kReceiveBatch = 8;
// After a temporary receive error.
constexpr std::chrono::milliseconds kTemporaryPause{5};
// Close waits at most this long for the threads to leave the socket; they
// are woken at once, and look by themselves within kReceiveBound.
constexpr std::chrono::seconds kCloseBound{5};

// Block-wise transfers: bodies in progress and long replies kept for their
// later blocks, each at most this many and bytes, dropped after this long
// unused (a sender sends its next block within seconds).
constexpr size_t kBlockEntries = 1000;
constexpr size_t kBlockBytes = size_t{16} << 20;
constexpr std::chrono::seconds kBlockLifetime{60};
// The block size this listener prefers (SZX 6, 1024 bytes): a reply longer
// than it leaves in blocks, and Block1 blocks of up to it are taken.
constexpr uint8_t kPreferredSzx = 6;
// Each sender's kept replies may hold at least this many bytes.
constexpr size_t kMinSenderBytes = size_t{64} << 10;

// The largest UDP payload every sender can be answered with (IPv4's; an
// IPv4 sender on the dual-stack socket is answered over IPv4).
constexpr size_t kMaxReplyDatagram = 65507;

// Writes `line` unless too many of its kind came this second; says first
// how many were left out since the last one written.
void LimitedLine(logger::LineLimit& limit, logger::Level level, const std::string& what, const std::string& line) {
  logger::LineLimit::Verdict verdict = limit.Allow();
  if (!verdict.write) return;
  if (verdict.left_out > 0) {
    logger::Default().Write(level, fmt::format("coap: {} more {} lines left out", verdict.left_out, what), {});
  }
  logger::Default().Write(level, line, {});
}

// A sender as the exchange cache and the block stores know it: its address,
// and for a DTLS session a mark and a digest of the session's identity. The
// mark makes the key longer than any plain sender's of the same address
// family, so that a plain datagram never meets a secure exchange or body,
// and the digest keeps one identity's exchanges from another identity's
// session that comes later from the same address and port.
std::string SenderKey(const Address& from, const std::string& identity) {
  std::string key = from.Key();
  if (identity.empty()) return key;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  key.push_back('\x01');
  if (EVP_Digest(identity.data(), identity.size(), digest, &length, EVP_sha256(), nullptr) == 1 && length >= 8) {
    key.append(reinterpret_cast<const char*>(digest), 8);
  } else {
    // Not expected; the identity itself, cut to what a key takes.
    key.append(identity.substr(0, 8));
  }
  return key;
}

void ReportDrops(uint64_t dropped, size_t receive_buffer) {
  if (dropped == 0) return;
  logger::Default().Warnf("coap: receive buffer full ({} bytes), {} datagrams dropped", receive_buffer, dropped);
}

}  // namespace

const errors::Error& ErrListenerClosed() {
  static const errors::Error* const closed = new errors::Error("mycoap: listener closed");
  return *closed;
}

MyCoap::MyCoap() : MyCoap(Options{}) {}

MyCoap::MyCoap(Options options)
    : options_(options),
      exchanges_(std::make_unique<internal::ExchangeCache>(internal::ExchangeCache::Options{
          .maxEntries = options.exchangeEntries,
          .maxBytes = options.exchangeBytes,
          .maxSenderBytes = std::max(options.exchangeBytes / 16, kMinSenderBytes)})),
      bodies_(std::make_unique<internal::BodyAssembler>(internal::BodyAssembler::Options{
          .maxBodySize = options.maxBodySize,
          .maxEntries = kBlockEntries,
          .maxBytes = kBlockBytes,
          .lifetime = kBlockLifetime})),
      replies_(std::make_unique<internal::ReplyStore>(internal::ReplyStore::Options{
          .maxEntries = kBlockEntries, .maxBytes = kBlockBytes, .lifetime = kBlockLifetime})) {}

MyCoap::~MyCoap() {
  Close().IgnoreError();
  // Replies still to come (a broker's acknowledgement they wait for ends
  // within its bound) use this object.
  for (int i = 1; pendingReplies_.load(std::memory_order_acquire) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (i % 1000 == 0) {
      logger::Default().Warnf("coap: waiting for {} replies before the listener goes", pendingReplies_.load());
    }
  }
}

errors::Error MyCoap::ListenAndServer(std::string_view network, std::string_view address,
                                      std::shared_ptr<const ServeMux> mux) {
  RETURN_IF_ERROR(Listen(network, address));
  return Serve(std::move(mux));
}

errors::Error MyCoap::Listen(std::string_view network, std::string_view address) {
  {
    concurrent::MutexLock lock(&mu_);
    if (listening_) return errors::Errorf("listen {} {}: this listener is serving already", network, address);
    listening_ = true;
  }
  auto refuse = [this](errors::Error why) {
    concurrent::MutexLock lock(&mu_);
    listening_ = false;
    return why;
  };
  if (options_.handlerThreads < 1) {
    return refuse(errors::Errorf("coap: handler threads must be at least 1, not {}", options_.handlerThreads));
  }
  if (!options_.plainUdp && !options_.dtls) return refuse(errors::New("coap: neither plain UDP nor DTLS is on"));
  std::shared_ptr<internal::UdpSocket> socket;
  if (options_.plainUdp) {
    errors::Result<std::unique_ptr<internal::UdpSocket>> opened = internal::UdpSocket::Listen(
        network, address, internal::UdpSocket::Options{options_.receiveBuffer, kReceiveBound});
    if (!opened.ok()) return refuse(opened.error());
    socket = std::move(opened).value();
  }
  std::shared_ptr<dtls::DtlsEndpoint> secure;
  if (options_.dtls) {
    std::shared_ptr<const dtls::KeyStore> keys =
        options_.keys != nullptr ? options_.keys : std::make_shared<const dtls::KeyStore>();
    errors::Result<std::unique_ptr<dtls::DtlsEndpoint>> opened = dtls::DtlsEndpoint::Listen(
        *options_.dtls, std::move(keys),
        [this](std::shared_ptr<ReplyPath> reply, const Address& from, std::string_view plaintext,
               const std::string& identity) {
          received_.fetch_add(1, std::memory_order_relaxed);
          handle(reply, from, plaintext, identity);
        });
    if (!opened.ok()) {
      if (socket != nullptr) socket->Close().IgnoreError();
      return refuse(opened.error());
    }
    secure = std::move(opened).value();
  }
  {
    concurrent::MutexLock lock(&mu_);
    socket_ = socket;
    secure_ = secure;
    closeRequested_ = false;
  }
  // Says which port: with port 0 the system chose it.
  if (socket != nullptr) logger::Default().Infof("coap: listening on {}", socket->Local().String());
  return errors::Error();
}

errors::Error MyCoap::Serve(std::shared_ptr<const ServeMux> mux) {
  std::shared_ptr<internal::UdpSocket> socket;
  std::shared_ptr<dtls::DtlsEndpoint> secure;
  {
    concurrent::MutexLock lock(&mu_);
    if (serving_) return errors::New("mycoap: this listener is serving already");
    if (!listening_) return errors::New("mycoap: serve before listen");
    if (socket_ == nullptr && secure_ == nullptr) {  // closed between Listen and Serve
      listening_ = false;
      return ErrListenerClosed();
    }
    serving_ = true;
    socket = socket_;
    secure = secure_;
  }
  SetMux(std::move(mux));

  // The calling thread is the first receiving thread of the plain socket
  // (or the secure endpoint's, without one); the others start here. A
  // thread the system refuses ends the whole listener.
  std::vector<std::thread> others;
  const int plain_threads = socket != nullptr ? options_.handlerThreads : 0;
  std::vector<errors::Error> ended(static_cast<size_t>(plain_threads));
  errors::Error secure_ended;
  errors::Error refused;
  auto stop_all = [&socket, &secure] {
    if (socket != nullptr) socket->Shutdown();
    if (secure != nullptr) secure->Close().IgnoreError();
  };
  if (secure != nullptr && socket != nullptr) {
    errors::Result<std::thread> thread = concurrent::StartThread(
        "coaps-handler", [this, &secure, &socket, &secure_ended] { secure_ended = serveSecure(secure, socket); });
    if (thread.ok()) {
      others.push_back(std::move(thread).value());
    } else {
      refused = thread.error();
      stop_all();
    }
  }
  for (int i = 1; i < plain_threads && refused.ok(); ++i) {
    errors::Result<std::thread> thread =
        concurrent::StartThread("coap-handler", [this, &socket, &ended, i] { ended[i] = receive(socket); });
    if (!thread.ok()) {
      refused = thread.error();
      stop_all();
      break;
    }
    others.push_back(std::move(thread).value());
  }
  if (refused.ok()) {
    if (socket != nullptr) {
      ended[0] = receive(socket);
      // The plain socket is done: the secure endpoint goes with it (a
      // Close has closed it already).
      if (secure != nullptr) secure->Close().IgnoreError();
    } else {
      secure_ended = serveSecure(secure, socket);
    }
  }
  for (std::thread& t : others) t.join();
  if (socket != nullptr) reportDrops(*socket, /*flush=*/true);

  {
    concurrent::MutexLock lock(&mu_);
    // A receive error left the socket useless: close it here, as no Close
    // is coming for it.
    if (!closeRequested_ && socket != nullptr && socket_ == socket) {
      socket->Close().IgnoreError();
      socket_.reset();
    }
    if (!closeRequested_ && secure != nullptr && secure_ == secure) secure_.reset();
    serving_ = false;
    listening_ = false;
  }
  if (!refused.ok()) return refused;
  // The error that ended the threads: a receive failure before a Close.
  for (const errors::Error& e : ended) {
    if (!e.ok() && !e.Is(ErrListenerClosed())) return e;
  }
  if (!secure_ended.ok() && !secure_ended.Is(dtls::ErrEndpointClosed())) return secure_ended;
  return ErrListenerClosed();
}

errors::Error MyCoap::serveSecure(const std::shared_ptr<dtls::DtlsEndpoint>& secure,
                                  const std::shared_ptr<internal::UdpSocket>& socket) {
  errors::Error ended = secure->Serve();
  if (!ended.Is(dtls::ErrEndpointClosed())) {
    logger::Default().Errorf("coaps: serving ended: {}", ended);
    // The listener ends as a whole: the plain socket's threads leave too.
    if (socket != nullptr) socket->Shutdown();
    secure->Close().IgnoreError();
  }
  return ended;
}

void MyCoap::SetMux(std::shared_ptr<const ServeMux> mux) {
  concurrent::MutexLock lock(&muxMu_);
  mux_ = std::move(mux);
  muxGeneration_.fetch_add(1, std::memory_order_release);
}

errors::Error MyCoap::Close() {
  std::shared_ptr<dtls::DtlsEndpoint> secure;
  {
    concurrent::MutexLock lock(&mu_);
    secure = secure_;
    if (socket_ == nullptr && secure == nullptr) return errors::Error();
    closeRequested_ = true;
    if (socket_ != nullptr) socket_->Shutdown();
  }
  // Outside the lock: it waits for the endpoint's threads, which handle
  // what they received to the end.
  errors::Error secure_closed = secure != nullptr ? secure->Close() : errors::Error();

  concurrent::MutexLock lock(&mu_);
  if (secure != nullptr && secure_ == secure && secure_closed.ok()) secure_.reset();
  const std::shared_ptr<internal::UdpSocket> socket = socket_;
  // Done when the threads have left this socket (or Serve has ended, with
  // the secure endpoint alone), or another Close has closed it meanwhile
  // (the mutex is released while waiting).
  auto left = [this, &socket]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return !serving_ || (socket != nullptr && socket_ != socket);
  };
  if (!mu_.AwaitWithTimeout(concurrent::Condition(&left), kCloseBound)) {
    // The socket stays open and listed; a later Close finishes the job.
    return errors::Errorf("mycoap: the handler threads did not stop within {} s", kCloseBound.count());
  }
  if (socket == nullptr || socket_ != socket) return secure_closed;
  errors::Error closed = socket->Close();
  socket_.reset();
  return !closed.ok() ? closed : secure_closed;
}

int MyCoap::Port() const {
  concurrent::MutexLock lock(&mu_);
  return socket_ != nullptr ? socket_->Local().Port() : 0;
}

int MyCoap::SecurePort() const {
  concurrent::MutexLock lock(&mu_);
  return secure_ != nullptr ? secure_->Port() : 0;
}

std::optional<dtls::Counters> MyCoap::SecureStats() const {
  concurrent::MutexLock lock(&mu_);
  if (secure_ == nullptr) return std::nullopt;
  return secure_->Stats();
}

size_t MyCoap::ReceiveBuffer() const {
  concurrent::MutexLock lock(&mu_);
  return socket_ != nullptr ? socket_->ReceiveBuffer() : 0;
}

uint64_t MyCoap::ExchangesEvicted() const { return exchanges_->Evicted(); }

std::shared_ptr<const ServeMux> MyCoap::currentMux() const {
  // Each thread's copy, refreshed when SetMux has set a newer one.
  thread_local const MyCoap* owner = nullptr;
  thread_local uint64_t generation = 0;
  thread_local std::shared_ptr<const ServeMux> mux;
  const uint64_t now = muxGeneration_.load(std::memory_order_acquire);
  if (owner != this || generation != now || now == 0) {
    concurrent::MutexLock lock(&muxMu_);
    mux = mux_;
    generation = muxGeneration_.load(std::memory_order_relaxed);
    owner = this;
  }
  return mux;
}

void MyCoap::reportDrops(const internal::UdpSocket& socket, bool flush) {
  const uint64_t drops = socket.KernelDrops();
  concurrent::MutexLock lock(&dropsMu_);
  const auto now = std::chrono::steady_clock::now();
  uint64_t due = 0;
  for (; dropsSeen_ < drops; ++dropsSeen_) {
    droppedFull_.fetch_add(1, std::memory_order_relaxed);
    due += dropReport_.Drop(now);
  }
  due += flush ? dropReport_.Flush() : dropReport_.Due(now);
  ReportDrops(due, socket.ReceiveBuffer());
}

void MyCoap::handleBatch(const std::shared_ptr<internal::UdpSocket>& shared, const internal::ReceiveBatch& batch,
                         uint64_t* drops) {
  internal::UdpSocket& socket = *shared;
  // Drops the system counted before these datagrams, before anything is
  // answered.
  if (socket.KernelDrops() != *drops) {
    *drops = socket.KernelDrops();
    reportDrops(socket, /*flush=*/false);
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    if (batch.oversized(i)) {
      droppedOversized_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    received_.fetch_add(1, std::memory_order_relaxed);
    handle(shared, batch.from(i), batch.bytes(i), std::string());
  }
}

void MyCoap::flushReplies(internal::UdpSocket& socket) {
  for (const auto& [to, error] : socket.FlushBatch()) {
    repliesNotSent_.fetch_add(1, std::memory_order_relaxed);
    LimitedLine(replyLines_, logger::Level::kWarn, "\"reply not sent\"",
                fmt::format("coap: reply to {} not sent: {}", to.String(), error));
  }
}

errors::Error MyCoap::receive(const std::shared_ptr<internal::UdpSocket>& shared) {
  if (options_.completions != nullptr) {
    errors::Result<internal::SocketWait> wait = internal::SocketWait::Make();
    if (wait.ok()) return receiveServing(shared, *options_.completions, std::move(wait).value());
    // Without a wait of its own the thread receives as below, and the
    // broker's answers stay with the backend's own thread.
  }
  internal::UdpSocket& socket = *shared;
  using Event = internal::UdpSocket::Event;
  internal::ReceiveBatch batch(kReceiveBatch);
  uint64_t drops = 0;
  for (;;) {
    internal::UdpSocket::Received r = socket.Receive(batch);
    switch (r.event) {
      case Event::kDatagrams:
        // Replies made while the batch is handled leave together.
        socket.BeginBatch();
        handleBatch(shared, batch, &drops);
        flushReplies(socket);
        break;
      case Event::kTemporary:
        std::this_thread::sleep_for(kTemporaryPause);
        break;
      case Event::kIdle:
        reportDrops(socket, /*flush=*/false);
        break;
      case Event::kClosed:
        return ErrListenerClosed();
      case Event::kFailed:
        // The other threads end too.
        socket.Shutdown();
        return r.error;
    }
  }
}

// The thread waits for the CoAP socket and for the broker's socket at once
// (each thread with its own wait, so that a datagram wakes one thread), and
// takes what is ready: the broker's acknowledgements, whose completions
// send replies, then datagrams, which it handles to the end. The replies of
// one pass leave together.
errors::Error MyCoap::receiveServing(const std::shared_ptr<internal::UdpSocket>& shared,
                                     mq::CompletionSource& completions, internal::SocketWait wait) {
  internal::UdpSocket& socket = *shared;
  using Event = internal::UdpSocket::Event;
  const int udp = socket.Descriptor();
  if (errors::Error err = wait.Add(udp, /*shared=*/true); !err.ok()) {
    return errors::Errorf("read udp {}: {}", socket.Local().String(), err);
  }
  completions.Serving(true);
  struct Leave {
    mq::CompletionSource& completions;
    ~Leave() { completions.Serving(false); }
  } leave{completions};
  internal::ReceiveBatch batch(kReceiveBatch);
  uint64_t drops = 0;
  // The broker's socket this thread waits on; none at first.
  mq::CompletionSource::Socket watched{-1, ~uint64_t{0}};
  for (;;) {
    const mq::CompletionSource::Socket now = completions.Current();
    if (now.fd != watched.fd || now.generation != watched.generation) {
      if (watched.fd >= 0) wait.Remove(watched.fd);
      watched = now;
      // A socket that cannot be added is tried again on the next pass.
      if (watched.fd >= 0 && !wait.Add(watched.fd, /*shared=*/true).ok()) watched = {-1, ~uint64_t{0}};
    }
    int ready[2];
    const int n = wait.Wait(kReceiveBound, ready, 2);
    bool datagrams = n == 0;  // on the bound: look for a Close and drops
    bool answers = false;
    for (int i = 0; i < n; ++i) {
      if (ready[i] == udp) {
        datagrams = true;
      } else if (ready[i] == watched.fd) {
        answers = true;
      }
    }

    socket.BeginBatch();
    // Acknowledgements first: their replies are due now, and the datagrams
    // may take a while (their scripts).
    if (answers) completions.Serve();
    if (datagrams) {
      internal::UdpSocket::Received r = socket.Receive(batch, /*wait=*/false);
      switch (r.event) {
        case Event::kDatagrams:
          handleBatch(shared, batch, &drops);
          break;
        case Event::kTemporary:
          std::this_thread::sleep_for(kTemporaryPause);
          break;
        case Event::kIdle:
          if (n == 0) reportDrops(socket, /*flush=*/false);
          break;
        case Event::kClosed:
          flushReplies(socket);
          return ErrListenerClosed();
        case Event::kFailed:
          flushReplies(socket);
          // The other threads end too.
          socket.Shutdown();
          return r.error;
      }
    }
    flushReplies(socket);
  }
}

// What the reply to one request needs once its handler has answered:
// where it goes, its exchange, and the block options of the request.
struct MyCoap::Pending {
  std::shared_ptr<ReplyPath> path_back;
  Address from;
  std::string path;
  std::string sender;  // the sender in the block stores' keys (see SenderKey)
  std::optional<internal::ExchangeKey> exchange;  // none when not confirmable
  uint64_t ticket = 0;
  uint8_t type = kConfirmable;
  uint16_t messageId = 0;
  std::string token;
  std::optional<Block> bodyBlock;  // the last Block1 block of a collected body
  uint8_t szx = 6;                 // the Block2 size for a long reply
};

void MyCoap::handle(const std::shared_ptr<ReplyPath>& path, const Address& from, std::string_view datagram,
                    std::string identity) {
  errors::Result<Message> parsed = Parse(datagram);
  if (!parsed.ok()) {
    parseErrors_.fetch_add(1, std::memory_order_relaxed);
    logger::LineLimit::Verdict verdict = parseLines_.Allow();
    if (verdict.write) {
      if (verdict.left_out > 0) {
        logger::StandardLog(fmt::format("coap: {} more \"Error parsing\" lines left out", verdict.left_out));
      }
      logger::StandardLog(fmt::format("Error parsing {}", parsed.error()));
    }
    return;
  }
  Request request{from, std::move(parsed).value(), std::move(identity)};
  Pending pending;
  pending.type = request.message.type;
  pending.sender = SenderKey(from, request.identity);
  if (pending.type == kConfirmable) {
    if (request.identity.empty()) {
      pending.exchange.emplace(from, request.message.messageId);
    } else {
      pending.exchange.emplace(pending.sender, request.message.messageId);
    }
    internal::ExchangeCache::Begun begun = exchanges_->Begin(*pending.exchange);
    switch (begun.state) {
      case internal::ExchangeCache::State::kInProgress:
        duplicatesInProgress_.fetch_add(1, std::memory_order_relaxed);
        return;
      case internal::ExchangeCache::State::kAnswered:
        duplicatesAnswered_.fetch_add(1, std::memory_order_relaxed);
        path->Send(from, begun.reply).IgnoreError();
        return;
      case internal::ExchangeCache::State::kNew:
        pending.ticket = begun.ticket;
        break;
    }
  }
  pending.path_back = path;
  pending.from = from;
  pending.messageId = request.message.messageId;
  pending.token = request.message.token;
  respond(std::move(request), std::move(pending));
}

void MyCoap::respond(Request request, Pending pending) {
  const Message& m = request.message;
  const bool confirmable = m.type == kConfirmable;
  auto refuse = [&](uint8_t code) -> std::optional<Message> {
    if (!confirmable) return std::nullopt;
    return AcknowledgementOf(m, code);
  };
  auto reply_now = [&](std::optional<Message> reply) { send(pending, std::move(reply)); };
  // A request whose meaning depends on an option not understood here is
  // not turned into points.
  for (const Option& option : m.options) {
    if (IsCritical(option.number) && !Recognized(option)) return reply_now(refuse(kBadOption));
  }
  std::optional<Block> block1;
  std::optional<Block> block2;
  if (const Option* o = FindOption(m, kBlock1)) {
    block1 = ReadBlock(o->value);
    if (!block1) return reply_now(refuse(kBadOption));
  }
  if (const Option* o = FindOption(m, kBlock2)) {
    block2 = ReadBlock(o->value);
    if (!block2) return reply_now(refuse(kBadOption));
  }
  pending.path = Path(m);
  pending.szx = block2 ? std::min(block2->szx, kPreferredSzx) : kPreferredSzx;

  // A later block of a reply sent before: from the kept reply.
  if (block2 && block2->num > 0 && !block1) {
    std::optional<Message> kept = replies_->Find(pending.sender, pending.path);
    if (!kept) return reply_now(refuse(kRequestEntityIncomplete));
    return reply_now(blockOfReply(*kept, m, *block2));
  }

  const std::shared_ptr<const ServeMux> mux = currentMux();
  const AsyncHandler* handler = mux != nullptr ? mux->Match(pending.path) : nullptr;
  if (handler == nullptr) return reply_now(refuse(kNotFound));

  if (block1) {
    const Option* size1 = FindOption(m, kSize1);
    // Per sender and path (RFC 7959 section 2.5): clients may change the
    // token from one block to the next.
    std::string key = pending.sender;
    key.push_back('\0');
    key.append(pending.path);
    internal::BodyAssembler::Added added = bodies_->Add(
        key, *block1, m.payload, size1 != nullptr ? std::optional<uint32_t>(UintValue(size1->value)) : std::nullopt);
    switch (added.outcome) {
      case internal::BodyAssembler::Outcome::kContinue: {
        if (!confirmable) return reply_now(std::nullopt);
        Message ack = AcknowledgementOf(m, kContinue);
        ack.options.push_back(BlockOption(kBlock1, Block{block1->num, true, block1->szx}));
        return reply_now(std::move(ack));
      }
      case internal::BodyAssembler::Outcome::kIncomplete:
        return reply_now(refuse(kRequestEntityIncomplete));
      case internal::BodyAssembler::Outcome::kTooLarge: {
        std::optional<Message> ack = refuse(kRequestEntityTooLarge);
        if (ack) ack->options.push_back(UintOption(kSize1, static_cast<uint32_t>(options_.maxBodySize)));
        return reply_now(std::move(ack));
      }
      case internal::BodyAssembler::Outcome::kComplete:
        request.message.payload = std::move(added.body);
        pending.bodyBlock = Block{block1->num, false, block1->szx};
        break;
    }
  }

  // The handler answers now or later, on this thread or another; the reply
  // is finished and sent wherever it comes. Until then the listener counts
  // it, so that it outlives every reply still to come.
  pendingReplies_.fetch_add(1, std::memory_order_relaxed);
  auto shared = std::make_shared<Pending>(std::move(pending));
  Responder respond([this, shared](std::optional<Message> reply) {
    std::optional<Message> whole = finish(*shared, std::move(reply));
    send(*shared, std::move(whole));
    pendingReplies_.fetch_sub(1, std::memory_order_release);
  });
  try {
    (*handler)(request, respond);
  } catch (const std::exception& e) {
    logger::Default().Errorf("coap: handler of {} threw: {}", shared->path, e.what());
  } catch (...) {
    logger::Default().Errorf("coap: handler of {} threw something that is not an exception", shared->path);
  }
}

MyCoap::Outcome MyCoap::OutcomeOf(const std::optional<Message>& reply) {
  if (!reply) return Outcome::kNoReply;
  const int cls = reply->code >> 5;
  if (cls == 4) return reply->code == kNotFound ? Outcome::kNotFound : Outcome::kRefused;
  if (cls == 5) return Outcome::kServerError;
  return Outcome::kAnswered;
}

std::optional<Message> MyCoap::finish(const Pending& pending, std::optional<Message> reply) {
  if (!reply) return std::nullopt;
  if (pending.bodyBlock) reply->options.push_back(BlockOption(kBlock1, *pending.bodyBlock));
  if (reply->payload.size() <= Block{0, false, pending.szx}.size()) return reply;
  Message request;  // what a block reply takes of the request
  request.type = pending.type;
  request.messageId = pending.messageId;
  request.token = pending.token;
  if (reply->payload.size() > options_.maxBodySize) {
    repliesNotSent_.fetch_add(1, std::memory_order_relaxed);
    LimitedLine(replyLines_, logger::Level::kWarn, "\"reply not sent\"",
                fmt::format("coap: reply to {} not sent: {} bytes are more than coap.maxBodySize ({}); answered 5.00",
                            pending.from.String(), reply->payload.size(), options_.maxBodySize));
    if (pending.type != kConfirmable) return std::nullopt;
    return AcknowledgementOf(request, kInternalServerError);
  }
  replies_->Put(pending.sender, pending.path, *reply);
  return blockOfReply(*reply, request, Block{0, false, pending.szx});
}

void MyCoap::send(const Pending& pending, std::optional<Message> reply) {
  outcomes_[static_cast<size_t>(OutcomeOf(reply))].fetch_add(1, std::memory_order_relaxed);
  std::optional<std::string> bytes;
  if (reply.has_value()) {
    errors::Result<std::string> encoded = Encode(*reply);
    if (!encoded.ok()) {
      repliesNotSent_.fetch_add(1, std::memory_order_relaxed);
      LimitedLine(replyLines_, logger::Level::kWarn, "\"reply not sent\"",
                  fmt::format("coap: reply to {} not sent: {}", pending.from.String(), encoded.error()));
    } else if (encoded->size() > kMaxReplyDatagram) {
      // Never sent, so never kept as if it had been: a retransmission is
      // handled afresh.
      repliesNotSent_.fetch_add(1, std::memory_order_relaxed);
      LimitedLine(replyLines_, logger::Level::kWarn, "\"reply not sent\"",
                  fmt::format("coap: reply to {} not sent: {} bytes do not fit in one datagram",
                              pending.from.String(), encoded->size()));
    } else {
      bytes = std::move(encoded).value();
    }
  }
  if (pending.exchange) {
    // Recorded before sending, so that a copy arriving right after the
    // reply gets it too.
    if (bytes.has_value()) {
      exchanges_->Answer(*pending.exchange, pending.ticket, *bytes);
    } else {
      exchanges_->Forget(*pending.exchange, pending.ticket);
    }
  }
  if (!bytes.has_value()) return;
  if (errors::Error sent = pending.path_back->Send(pending.from, *bytes); !sent.ok()) {
    repliesNotSent_.fetch_add(1, std::memory_order_relaxed);
    LimitedLine(replyLines_, logger::Level::kWarn, "\"reply not sent\"",
                fmt::format("coap: reply to {} not sent: {}", pending.from.String(), sent));
  }
}

std::optional<Message> MyCoap::blockOfReply(const Message& whole, const Message& request, const Block& want) {
  bool more = false;
  std::optional<std::string_view> part = internal::BlockOf(whole.payload, want, &more);
  if (!part) {
    if (request.type != kConfirmable) return std::nullopt;
    return AcknowledgementOf(request, kBadOption);
  }
  Message out = whole;
  out.type = request.type == kConfirmable ? kAcknowledgement : kNonConfirmable;
  out.messageId = request.messageId;
  out.token = request.token;
  out.payload = std::string(*part);
  std::erase_if(out.options, [](const Option& o) { return o.number == kBlock2 || o.number == kSize2; });
  if (want.num > 0) {
    // The Block1 of the request that made the reply belongs to its first block.
    std::erase_if(out.options, [](const Option& o) { return o.number == kBlock1; });
  }
  out.options.push_back(BlockOption(kBlock2, Block{want.num, more, want.szx}));
  if (want.num == 0) out.options.push_back(UintOption(kSize2, static_cast<uint32_t>(whole.payload.size())));
  return out;
}

}  // namespace mycoap
