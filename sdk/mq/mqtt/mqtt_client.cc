#include "sdk/mq/mqtt/mqtt_client.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sdk/logger/logger.h"
#include "sdk/mq/internal/backoff.h"
#include "sdk/mq/internal/completion.h"
#include "sdk/mq/internal/connection_events.h"
#include "sdk/mq/internal/log_throttle.h"
#include "sdk/mq/internal/operation_limit.h"
#include "sdk/mq/internal/pending_operations.h"
#include "sdk/mq/internal/subscriptions.h"
#include "sdk/mq/mqtt/internal/message_ids.h"
#include "sdk/mq/mqtt/internal/topic_filter.h"
#include "sdk/mq/topic.h"
#include "sdk/sync/mutex.h"
#include "sdk/sync/thread.h"
#include "sdk/sync/wake_fd.h"

namespace mq {
namespace {

using concurrent::CondVar;
using concurrent::Mutex;
using concurrent::MutexLock;
using internal::PendingOperations;

// How the connection options map onto libmosquitto:
//  - broker "tcp://Host:Port": mosquitto_connect_async(Host, Port), plain TCP.
//  - client identifier empty: mosquitto_new(nullptr); at protocol level 4
//    the library then sends an empty identifier and the broker assigns one.
//  - clean session on: mosquitto_new(..., clean_session=true, ...).
//  - user name and password: mosquitto_username_pw_set, only when a user name
//    is given (the library sends no password without one).
//  - keep-alive 60 s: the keep-alive argument of the connect call.
//  - connect time-out 20 s: libmosquitto has none; the network thread drops
//    an attempt that has not been acknowledged after 20 s, which also bounds
//    the TCP dial (the first connection waits at most as long).
//  - protocol level 4, no fall-back: MOSQ_OPT_PROTOCOL_VERSION =
//    MQTT_PROTOCOL_V311.
//  - ping time-out 10 s: libmosquitto waits a whole keep-alive for its
//    PINGRESP; the stall watch of the network thread (kAnswerTimeout) takes
//    this role.
//  - automatic reconnect, 1 s doubling to 10 minutes: the network thread,
//    not the library's loop_forever (which grows its delay as a square).
//  - no retry of the first connection: the network thread stops after a
//    failed first attempt.
//  - handlers on their own threads, no ordering: kHandlerThreads threads.
//  - subscriptions not resumed, no will: nothing is set.
//
// Threads.
//
// The library runs unthreaded (see Open) and is called from several
// threads; its own locks serialise them:
//  - the calling thread of PublishAsync, Consume and UnSubscription hands
//    its packet to the library, which writes what the socket takes at once;
//    the message id goes into the table of what is outstanding (track). A
//    QoS 0 write usually completes before mosquitto_publish returns (its
//    outcome waits among the table's early answers until the id is filed),
//    so its done runs on the calling thread. What the socket did not take
//    is left for the network thread, woken through `wake_`.
//  - the network thread (networkLoop) owns the socket: it polls it beside
//    `wake_`, reads (PUBACK, SUBACK, UNSUBACK, incoming messages), writes
//    what callers left, and runs the library's keep-alive. The library's
//    callbacks run on it, inside the library's calls: they only note
//    outcomes (in `ready_`), which the thread hands to their done once the
//    call has returned, with no lock held (settle). Ten times a second it
//    also fails the operations whose deadline has passed, watches the
//    broker's silence (probe, then drop the connection), bounds a connection
//    attempt by kConnectTimeout, and after a loss reconnects with a growing
//    pause. So at QoS 1 a done runs on this thread, unless other threads
//    wait on the socket for it (CompletionSource): then they read the
//    PUBACKs, and the done runs on whichever of them read it.
//  - the events thread (ConnectionEvents) runs the Connect and Lost
//    callbacks, in order, so that a callback may subscribe again;
//  - the handler threads of Subscriptions (four) run the message handlers, so
//    a slow handler never holds up the network thread.
// Close fails what is still outstanding once the network thread has
// stopped; its done runs on the thread that called Close.
constexpr int kKeepAliveSeconds = 60;
constexpr std::chrono::nanoseconds kConnectTimeout = std::chrono::seconds(20);
constexpr std::chrono::nanoseconds kMinRetryInterval = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kMaxRetryInterval = std::chrono::minutes(10);
constexpr std::chrono::nanoseconds kDisconnectGrace = std::chrono::milliseconds(250);

// Messages handed to the library and not completed yet, at most: message
// ids are 16 bits, and past half of them an id could come round again
// while its first message still waits for the broker.
constexpr size_t kMaxOutstanding = 32768;

// The stall watch: after kSilence without anything from the broker the
// client sends a probe; when something the broker owes (the probe's answer or
// a QoS 1 acknowledgement) is kAnswerTimeout late, the connection is dropped.
constexpr std::chrono::nanoseconds kSilence = std::chrono::seconds(10);
constexpr std::chrono::nanoseconds kAnswerTimeout = std::chrono::seconds(10);

// One pass of the network loop waits at most this long for the socket, so
// the watch and a stop request are looked at this often.
constexpr int kLoopSliceMillis = 100;
// The network thread's longest sleep while other threads wait on the
// socket for it and the broker owes an answer (see loopOnce).
constexpr int kCoveredSliceMillis = 2;

// QoS 1 messages the library may have on the wire without acknowledgement
// (its default of 20 caps the rate at about one window per round trip).
constexpr int kMaxInflight = 1000;

// The broker's QoS for a refused subscription.
constexpr int kSubscriptionRefused = 0x80;

// A failed reconnection is logged, one line per this interval at most for
// each kind (refused by the broker, or failed otherwise).
constexpr std::chrono::seconds kReconnectLogInterval(10);

errors::Error ClientError(int rc) {
  // For MOSQ_ERR_ERRNO the library's text is strerror(errno), so this runs
  // on the thread that saw the error.
  return errors::New(fmt::format("MQTT error [{}]: {}", rc, mosquitto_strerror(rc)));
}

errors::Error notConnectedError() { return ClientError(MOSQ_ERR_NO_CONN); }
errors::Error connectionLostError() { return ClientError(MOSQ_ERR_CONN_LOST); }

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string ProbeFilter() {
  std::random_device rd;
  return fmt::format("driver-probe/{}-{:08x}{:08x}", ::getpid(), rd(), rd());
}

struct Buffered {
  std::string topic;
  std::string payload;
};

using Kind = internal::MessageIds::Kind;

// The MQTT backend. Thread-safe.
class MQTTClient final : public MQ, public CompletionSource {
 public:
  MQTTClient(int qos, uint64_t maxBuffered)
      : qos_(qos), maxBuffered_(maxBuffered), probeFilter_(ProbeFilter()), events_(*this) {}
  ~MQTTClient() override;

  // Creates the client and makes the first connection; on failure every
  // thread is stopped so that nothing retries.
  errors::Error Open(const MQTTConfig& config);

  // Disconnects; later operations fail with the not-connected error. Calling
  // it again does nothing.
  void Close() override;
  std::optional<bool> Connected() const override;

  void Callback(std::shared_ptr<mq::Callback> callback) override;
  errors::Error Consume(const context::Context& ctx, const std::vector<std::string>& topicParams,
                        int splitN, Handler handler) override;
  errors::Error Publish(const context::Context& ctx, const std::vector<std::string>& topicParams,
                        std::string_view payload) override;
  void PublishAsync(const context::Context& ctx, const std::vector<std::string>& topicParams,
                    std::string payload, PublishDone done) override;
  errors::Error UnSubscription(const context::Context& ctx,
                               const std::vector<std::string>& topicParams) override;

  // At QoS 1 the PUBACKs complete the publishes; at QoS 0 a publish
  // completes when written and there is nothing to read for it.
  CompletionSource* Completions() override { return qos_ == 1 ? this : nullptr; }
  Socket Current() const override;
  void Serving(bool serving) override;
  void Serve() override;

 private:
  // Library callbacks, run on the network thread.
  static void onConnectThunk(mosquitto*, void* self, int rc) {
    static_cast<MQTTClient*>(self)->onConnect(rc);
  }
  static void onDisconnectThunk(mosquitto*, void* self, int rc) {
    static_cast<MQTTClient*>(self)->onDisconnect(rc);
  }
  static void onPublishThunk(mosquitto*, void* self, int mid) {
    auto* client = static_cast<MQTTClient*>(self);
    // At QoS 0 this reports a write to the socket, not word from the broker.
    if (client->qos_ == 1) client->touch();
    client->complete(mid, {});
  }
  static void onSubscribeThunk(mosquitto*, void* self, int mid, int count, const int* granted) {
    auto* client = static_cast<MQTTClient*>(self);
    client->touch();
    const bool refused = count < 1 || granted == nullptr || granted[0] == kSubscriptionRefused;
    client->complete(mid, refused ? errors::New("MQTT error: subscription refused by the broker")
                                  : errors::Error());
  }
  static void onUnsubscribeThunk(mosquitto*, void* self, int mid) {
    auto* client = static_cast<MQTTClient*>(self);
    client->touch();
    client->complete(mid, {});
  }
  static void onMessageThunk(mosquitto*, void* self, const mosquitto_message* message) {
    static_cast<MQTTClient*>(self)->onMessage(message);
  }

  void onConnect(int rc);
  void onDisconnect(int rc);
  void complete(int mid, errors::Error result);
  void onMessage(const mosquitto_message* message);

  // Runs the library's network loop, reconnects and watches for a stall.
  void networkLoop();
  // One look at the connection's health; may drop it or send a probe.
  void watch(std::chrono::steady_clock::time_point now);
  // Ends the current socket so that the loop reports the connection lost.
  void dropConnection(std::string reason);
  // After a failed reconnection attempt (no session since `sessionsSeen`):
  // logs why, through the throttles.
  void logFailedAttempt(uint64_t sessionsSeen);
  // Hands the reconnect buffer to the library after a connection.
  void flushBuffer();

  // Files `ticket` under `mid`, handed to the library while the connection
  // generation was `generation`, for the broker's answer to complete; or
  // completes it at once when the answer is in already or cannot come.
  void track(Kind kind, int mid, uint64_t generation, const PendingOperations::Ticket& ticket);
  // Completes the operations whose outcome the library reported (see
  // ready_). Called after every call into the library, with no lock held.
  void runReady();
  // Runs runReady and completes the operations whose deadline has passed.
  void settle();

  // One QoS 1 message fewer in the library.
  void releaseHeld() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (held_ > 0 && --held_ == 0) stateCv_.SignalAll();  // Close may wait for this
  }

  void stopThreads();

  // One pass of the network loop: waits (at most `timeoutMillis`) for the
  // socket or a wake-up, then reads, writes and keeps the connection alive.
  int loopOnce(int timeoutMillis);
  // The library's read (when `read`), write and housekeeping steps, with
  // loopMu_ held.
  int loopSteps(bool read);
  // After a call that queued a packet: the caller's thread has written what
  // the socket took; whatever is left is the network thread's to write.
  void wakeIfPending();

  void touch() {
    lastHeard_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  const int qos_;
  const uint64_t maxBuffered_;
  const std::string probeFilter_;
  // Set by Open before any other thread exists; libmosquitto itself is
  // thread-safe for the calls made here (its loop steps and the opening of
  // sockets run one at a time, under loopMu_).
  mosquitto* mosq_ = nullptr;
  std::thread networkThread_;
  // Wakes the network thread when a caller left bytes for it to write (see
  // loopOnce). Created by Open before the thread.
  concurrent::WakeFd wake_;

  // The library's read, write and housekeeping steps and the opening of a
  // socket run under this lock, one thread at a time: the network thread
  // (which waits for it) and the threads that Serve (which do not). The
  // library closes the socket inside a read or write that fails, so whoever
  // holds it may find the socket gone afterwards.
  Mutex loopMu_;
  // Threads that wait on the socket for PUBACKs (see CompletionSource);
  // while there are any, the network thread leaves reading to them.
  std::atomic<int> servers_{0};
  // When a serving thread last read the socket (steady clock, nanoseconds).
  std::atomic<int64_t> lastServed_{0};
  // Counts the sockets opened, for Current.
  std::atomic<uint64_t> socketGeneration_{0};
  // The session is up and its buffer handed over (connected_, readable
  // without the lock): only then are waiters offered the socket, so that
  // the connection's handshake and its buffer stay on the network thread.
  std::atomic<bool> servable_{false};

  // When the broker was last heard from (nanoseconds since the Unix epoch);
  // written on the network thread, read by the watch on the same thread.
  std::atomic<int64_t> lastHeard_{0};

  // Connection state, the outstanding operations and the reconnect buffer.
  mutable Mutex mu_;
  CondVar stateCv_;  // firstOutcome_, stopping_, sessionUp_
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  // The outcome of the first connection: 0 pending, 1 up, -1 failed.
  int firstOutcome_ ABSL_GUARDED_BY(mu_) = 0;
  errors::Error firstError_ ABSL_GUARDED_BY(mu_);
  // The broker accepted the connection and its loss was not reported yet.
  bool sessionUp_ ABSL_GUARDED_BY(mu_) = false;
  // sessionUp_ and the reconnect buffer handed over: publish directly.
  bool connected_ ABSL_GUARDED_BY(mu_) = false;
  // Counts lost connections; an operation handed over in one generation
  // and still outstanding in a later one was dropped with its connection.
  uint64_t generation_ ABSL_GUARDED_BY(mu_) = 0;
  // Successful connections so far; the network thread restarts its back-off
  // when this moved.
  uint64_t sessions_ ABSL_GUARDED_BY(mu_) = 0;
  // The refusal of the last connection attempt, if the broker refused it,
  // and the broker's return code.
  std::string refusal_ ABSL_GUARDED_BY(mu_);
  int refusalCode_ ABSL_GUARDED_BY(mu_) = 0;
  // Why the last connection or attempt ended.
  errors::Error lastError_ ABSL_GUARDED_BY(mu_);
  // Why the backend dropped the connection itself, for the Lost record.
  std::string dropReason_ ABSL_GUARDED_BY(mu_);
  // What each message id handed out by the library stands for.
  internal::MessageIds ids_ ABSL_GUARDED_BY(mu_);
  // Outcomes the library reported, waiting to be handed to their done.
  // The library reports them from inside its own calls (and its own
  // locks), so they are collected here and handed over once the call has
  // returned, by the thread that made it.
  std::vector<std::pair<PendingOperations::Ticket, errors::Error>> ready_ ABSL_GUARDED_BY(mu_);
  // QoS 1 messages handed to the library and not acknowledged yet.
  uint64_t held_ ABSL_GUARDED_BY(mu_) = 0;
  // Since when the broker owes an answer (held_ became non-zero or a probe
  // was sent); meaningful while something is owed.
  std::chrono::steady_clock::time_point owedSince_ ABSL_GUARDED_BY(mu_);
  bool probing_ ABSL_GUARDED_BY(mu_) = false;
  // QoS 0 messages published while no connection was up.
  std::deque<Buffered> buffer_ ABSL_GUARDED_BY(mu_);

  // Failed reconnections: refused by the broker, and failed otherwise.
  internal::LogThrottle refusedLog_{kReconnectLogInterval};
  internal::LogThrottle failedLog_{kReconnectLogInterval};

  // Every publish, subscription and unsubscription under way with its
  // deadline; thread-safe itself. The network thread completes those whose
  // deadline passes.
  PendingOperations pending_;

  // Connection events for the callbacks, and the subscriptions with the
  // threads that run their handlers; both thread-safe themselves.
  internal::ConnectionEvents events_;
  std::unique_ptr<internal::Subscriptions> subscriptions_;  // set by Open
};

MQTTClient::~MQTTClient() {
  Close();
  stopThreads();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

errors::Error MQTTClient::Open(const MQTTConfig& config) {
  InitLibrary();
  mosq_ = mosquitto_new(nullptr, true, this);
  if (mosq_ == nullptr) return errors::Errorf("MQTT error: cannot create the client: {}", std::strerror(errno));
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, kMaxInflight);
  // The network thread below runs the loop, but the library is left in its
  // unthreaded mode on purpose: then mosquitto_publish writes the packet on
  // the publishing thread itself when the socket takes it (the library's
  // own locks serialise writers), and a QoS 0 completion arrives before
  // mosquitto_publish returns (see internal::MessageIds). In threaded mode
  // every message is a hand-off to the network thread and back, two context
  // switches that cost more than the publish itself. Whatever the socket does not take at
  // once is left queued for the network thread, which wakeIfPending wakes.
  mosquitto_threaded_set(mosq_, false);
  if (!config.Username.empty()) {
    int rc = mosquitto_username_pw_set(mosq_, config.Username.c_str(),
                                       config.Password.empty() ? nullptr : config.Password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return ClientError(rc);
  }
  mosquitto_connect_callback_set(mosq_, &MQTTClient::onConnectThunk);
  mosquitto_disconnect_callback_set(mosq_, &MQTTClient::onDisconnectThunk);
  mosquitto_publish_callback_set(mosq_, &MQTTClient::onPublishThunk);
  mosquitto_subscribe_callback_set(mosq_, &MQTTClient::onSubscribeThunk);
  mosquitto_unsubscribe_callback_set(mosq_, &MQTTClient::onUnsubscribeThunk);
  mosquitto_message_callback_set(mosq_, &MQTTClient::onMessageThunk);

  int rc = mosquitto_connect_async(mosq_, config.Host.c_str(), static_cast<int>(config.Port),
                                   kKeepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) return ClientError(rc);

  ASSIGN_OR_RETURN(subscriptions_,
                   internal::Subscriptions::Start({"MQTT", std::string(kMQTTSeparator), &internal::TopicMatchesFilter}));
  RETURN_IF_ERROR(events_.Start());
  errors::Result<concurrent::WakeFd> wake = concurrent::WakeFd::Make();
  if (!wake.ok()) {
    stopThreads();
    return errors::Errorf("MQTT error: cannot create the wake-up descriptor: {}", wake.error());
  }
  wake_ = std::move(wake).value();
  errors::Result<std::thread> network = concurrent::StartThread("mqtt-network", [this] { networkLoop(); });
  if (!network.ok()) {
    stopThreads();
    return errors::Errorf("MQTT error: no thread for the connection: {}", network.error());
  }
  networkThread_ = std::move(network).value();

  errors::Error err;
  {
    MutexLock l(&mu_);
    // The network thread gives up on the attempt after kConnectTimeout; the
    // extra second only covers its reaction.
    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kConnectTimeout + std::chrono::seconds(1);
    while (firstOutcome_ == 0) {
      if (stateCv_.WaitWithDeadline(&mu_, deadline) && firstOutcome_ == 0) {
        firstOutcome_ = -1;
        firstError_ = errors::New("MQTT error: no connection within 20s");
      }
    }
    if (firstOutcome_ < 0) {
      err = firstError_;
      closed_ = true;
    }
  }
  if (!err.ok()) {
    stopThreads();
    return err;
  }
  return {};
}

std::optional<bool> MQTTClient::Connected() const {
  MutexLock l(&mu_);
  return connected_;
}

void MQTTClient::Close() {
  {
    MutexLock l(&mu_);
    if (closed_ || mosq_ == nullptr) return;
    closed_ = true;
  }
  // Work in progress (QoS 1 messages waiting for their acknowledgement,
  // then the DISCONNECT itself) gets kDisconnectGrace in all.
  const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kDisconnectGrace;
  {
    MutexLock l(&mu_);
    while (sessionUp_ && held_ > 0 && !stateCv_.WaitWithDeadline(&mu_, deadline)) {
    }
  }
  // Queues DISCONNECT; the network thread writes it and the library then
  // reports a disconnection without error. The library may write it and
  // close the socket at once, so this runs under loopMu_ like every other
  // step that can end the socket.
  {
    MutexLock loop(&loopMu_);
    mosquitto_disconnect(mosq_);
  }
  wakeIfPending();
  {
    MutexLock l(&mu_);
    while (sessionUp_ && !stateCv_.WaitWithDeadline(&mu_, deadline)) {
    }
  }
  stopThreads();
  {
    MutexLock l(&mu_);
    ids_.Clear();
    buffer_.clear();
  }
  // Outcomes already reported go to their done; whatever is still under way
  // gets the answer it would get from now on.
  runReady();
  pending_.FailAll(notConnectedError());
}

void MQTTClient::stopThreads() {
  {
    MutexLock l(&mu_);
    stopping_ = true;
  }
  stateCv_.SignalAll();
  if (networkThread_.joinable()) networkThread_.join();
  events_.Stop();
  if (subscriptions_) subscriptions_->Stop();
}

void MQTTClient::wakeIfPending() {
  if (!mosquitto_want_write(mosq_)) return;
  wake_.Notify();
}

// The library's own mosquitto_loop also waits on a socket pair that every
// queued packet writes a byte to; in unthreaded mode that would wake this
// thread once per message for nothing. This pass waits on the connection
// and on wake_ only, and calls the library's read, write and
// housekeeping steps as mosquitto_loop does.
//
// While other threads serve the socket (Serving), they read it, and this
// pass does not wait for it to become readable: it looks every
// kCoveredSliceMillis while the broker owes an answer, and reads only when
// no serving thread has read within that slice (every one of them is busy
// elsewhere, in a long script say) and none is reading at that moment.
int MQTTClient::loopOnce(int timeoutMillis) {
  const int sock = mosquitto_socket(mosq_);
  if (sock < 0) return MOSQ_ERR_NO_CONN;
  const bool covered =
      servers_.load(std::memory_order_acquire) > 0 && servable_.load(std::memory_order_acquire);
  bool owed = false;
  if (covered) {
    MutexLock l(&mu_);
    owed = held_ > 0 || probing_;
  }
  const short readable = covered ? 0 : POLLIN;
  pollfd fds[2] = {{sock, static_cast<short>(readable | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0},
                   {wake_.fd(), POLLIN, 0}};
  if (::poll(fds, 2, covered && owed ? kCoveredSliceMillis : timeoutMillis) < 0 && errno != EINTR) {
    return MOSQ_ERR_ERRNO;
  }
  if (fds[1].revents & POLLIN) wake_.Drain();
  const bool hungUp = (fds[0].revents & (POLLHUP | POLLERR)) != 0;
  if (covered && !hungUp) {
    if (!loopMu_.TryLock()) return MOSQ_ERR_SUCCESS;  // a serving thread is at it
  } else {
    loopMu_.Lock();
  }
  // A serving thread's read may have ended the socket during the wait.
  if (mosquitto_socket(mosq_) < 0) {
    loopMu_.Unlock();
    return MOSQ_ERR_NO_CONN;
  }
  // While a serving thread has read within the slice, the answers are in
  // hand: reading here would only take them from it.
  const bool servedLately = std::chrono::steady_clock::now().time_since_epoch().count() -
                                lastServed_.load(std::memory_order_relaxed) <
                            std::chrono::nanoseconds(std::chrono::milliseconds(kCoveredSliceMillis)).count();
  const int rc = loopSteps((fds[0].revents & POLLIN) || hungUp || (covered && owed && !servedLately));
  loopMu_.Unlock();
  return rc;
}

int MQTTClient::loopSteps(bool read) {
  if (read) {
    const int rc = mosquitto_loop_read(mosq_, 1);
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) return rc;
  }
  if (mosquitto_want_write(mosq_)) {
    const int rc = mosquitto_loop_write(mosq_, 1);
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) return rc;
  }
  return mosquitto_loop_misc(mosq_);
}

CompletionSource::Socket MQTTClient::Current() const {
  Socket s;
  s.generation = socketGeneration_.load(std::memory_order_acquire);
  if (servable_.load(std::memory_order_acquire)) s.fd = mosquitto_socket(mosq_);
  return s;
}

void MQTTClient::Serving(bool serving) { servers_.fetch_add(serving ? 1 : -1, std::memory_order_acq_rel); }

void MQTTClient::Serve() {
  // Waits for a read in progress rather than returning at once: the socket
  // stays readable until that read is done, and the caller would only come
  // straight back.
  loopMu_.Lock();
  int rc = MOSQ_ERR_NO_CONN;
  // Only a session that is up: a stale readiness must not make this thread
  // read a new connection's handshake, which is the network thread's.
  if (servable_.load(std::memory_order_acquire) && mosquitto_socket(mosq_) >= 0) {
    rc = mosquitto_loop_read(mosq_, 1);
  }
  lastServed_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  loopMu_.Unlock();
  runReady();
  if (rc != MOSQ_ERR_SUCCESS) {
    // A read that ended the connection: the network thread reports the loss
    // and reconnects, now rather than at the end of its slice.
    wake_.Notify();
    return;
  }
  // An acknowledgement lets the library send messages it held back; what
  // the socket did not take is the network thread's to write.
  wakeIfPending();
}

void MQTTClient::networkLoop() {
  internal::Backoff backoff(kMinRetryInterval, kMaxRetryInterval);
  uint64_t sessionsSeen = 0;
  std::chrono::steady_clock::time_point attemptStarted = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastWatch = attemptStarted;
  while (true) {
    {
      MutexLock l(&mu_);
      if (stopping_) return;
    }
    const int rc = loopOnce(kLoopSliceMillis);
    settle();
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    if (now - lastWatch >= std::chrono::milliseconds(kLoopSliceMillis)) {
      lastWatch = now;
      bool up = false;
      {
        MutexLock l(&mu_);
        up = sessionUp_;
      }
      if (up) {
        watch(now);
      } else if (mosquitto_socket(mosq_) >= 0 && now - attemptStarted > kConnectTimeout) {
        dropConnection("no connection acknowledgement within 20s");
      }
    }
    if (rc == MOSQ_ERR_SUCCESS) continue;
    {
      MutexLock loop(&loopMu_);
      if (const int fd = mosquitto_socket(mosq_); fd >= 0) {
        // An error that left the socket open: end it, so that the next pass
        // reports the loss and the usual reconnection follows.
        ::shutdown(fd, SHUT_RDWR);
        continue;
      }
    }

    // No connection: the attempt failed or the connection was lost.
    bool unreported = false;
    {
      MutexLock l(&mu_);
      unreported = sessionUp_;
    }
    // The library ended the socket without telling: report it as lost.
    if (unreported) onDisconnect(MOSQ_ERR_CONN_LOST);
    settle();
    logFailedAttempt(sessionsSeen);
    std::chrono::steady_clock::time_point until;
    {
      MutexLock l(&mu_);
      if (firstOutcome_ == 0) {
        firstOutcome_ = -1;
        firstError_ = lastError_.ok() ? ClientError(rc) : lastError_;
        stateCv_.SignalAll();
      }
      if (firstOutcome_ < 0 || closed_) {
        // Not retried: wait for Close or the destructor to stop the thread.
        while (!stopping_) stateCv_.WaitWithTimeout(&mu_, std::chrono::seconds(1));
        return;
      }
      // The first attempt after a lost connection waits the shortest time.
      if (sessions_ != sessionsSeen) {
        sessionsSeen = sessions_;
        backoff.Reset();
      }
      until = std::chrono::steady_clock::now() + backoff.Next();
    }
    // Publications made meanwhile (kept for the next connection at QoS 1)
    // still fail when their deadline passes.
    bool waited = false;
    while (!waited) {
      {
        MutexLock l(&mu_);
        if (stopping_ || closed_) break;
        const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
        if (now >= until) {
          waited = true;
          refusal_.clear();
          lastError_ = errors::Error();
          break;
        }
        stateCv_.WaitWithDeadline(&mu_, std::min(until, now + std::chrono::milliseconds(kLoopSliceMillis)));
      }
      settle();
    }
    if (!waited) continue;
    attemptStarted = std::chrono::steady_clock::now();
    // Non-blocking: the loop drives the attempt, and the check above bounds
    // it. A failure shows as no socket on the next pass.
    int attempt = MOSQ_ERR_SUCCESS;
    {
      MutexLock loop(&loopMu_);
      attempt = mosquitto_reconnect_async(mosq_);
      socketGeneration_.fetch_add(1, std::memory_order_acq_rel);
    }
    if (attempt != MOSQ_ERR_SUCCESS) {
      // Failed before any packet (the TCP connection refused, say): the
      // disconnect callback does not run, so the error is kept here.
      errors::Error err = ClientError(attempt);
      MutexLock l(&mu_);
      if (lastError_.ok()) lastError_ = std::move(err);
    }
  }
}

void MQTTClient::logFailedAttempt(uint64_t sessionsSeen) {
  std::string refusal;
  int code = 0;
  errors::Error err;
  {
    MutexLock l(&mu_);
    // Only a reconnection attempt: the first attempt's failure is Open's
    // error, and a pass after a session is that session's loss (logged as
    // "MQTT Lost错误").
    if (firstOutcome_ <= 0 || closed_ || sessions_ != sessionsSeen) return;
    refusal = refusal_;
    code = refusalCode_;
    err = lastError_;
  }
  uint64_t held = 0;
  if (!refusal.empty()) {
    if (refusedLog_.Allow(&held)) {
      logger::Warnf("MQTT 重连被拒绝: 返回码 {} ({}){}", code, mosquitto_connack_string(code),
                    internal::HeldBackNote(held));
    }
  } else if (failedLog_.Allow(&held)) {
    logger::Warnf("MQTT 重连失败: {}{}", err.ok() ? connectionLostError() : err, internal::HeldBackNote(held));
  }
}

void MQTTClient::watch(std::chrono::steady_clock::time_point now) {
  const std::chrono::steady_clock::time_point heard{
      std::chrono::steady_clock::duration(lastHeard_.load(std::memory_order_relaxed))};
  bool probe = false;
  std::string stalled;
  {
    MutexLock l(&mu_);
    if (!sessionUp_) return;
    const bool owed = probing_ || held_ > 0;
    if (owed && now - std::max(heard, owedSince_) > kAnswerTimeout) {
      stalled = fmt::format("no answer from the broker for {}s",
                            std::chrono::duration_cast<std::chrono::seconds>(kAnswerTimeout).count());
    } else if (!probing_ && now - heard > kSilence) {
      probing_ = true;
      owedSince_ = now;
      probe = true;
    }
  }
  if (!stalled.empty()) {
    dropConnection(std::move(stalled));
    return;
  }
  if (!probe) return;
  int mid = 0;
  const int rc = mosquitto_unsubscribe(mosq_, &mid, probeFilter_.c_str());
  wakeIfPending();
  MutexLock l(&mu_);
  // A thread that serves the socket may have read the answer already, before
  // the id is filed: then it waits among the early answers (see complete).
  if (rc != MOSQ_ERR_SUCCESS || ids_.TakeEarly(mid).has_value()) {
    probing_ = false;
    return;
  }
  ids_.File(mid, {Kind::kProbe, nullptr});
}

void MQTTClient::dropConnection(std::string reason) {
  MutexLock loop(&loopMu_);
  const int fd = mosquitto_socket(mosq_);
  if (fd < 0) return;
  {
    MutexLock l(&mu_);
    dropReason_ = std::move(reason);
  }
  // The loop, on this same thread, then reads the end of the stream and
  // reports the connection lost. Sockets open and close under loopMu_, so
  // `fd` is still the connection's.
  ::shutdown(fd, SHUT_RDWR);
}

void MQTTClient::onConnect(int rc) {
  if (rc != 0) {
    // The broker refused: the disconnect callback follows.
    MutexLock l(&mu_);
    refusal_ = fmt::format("MQTT error: {}", mosquitto_connack_string(rc));
    refusalCode_ = rc;
    return;
  }
  touch();
  bool first = false;
  {
    MutexLock l(&mu_);
    // Open gave up on this first attempt already: the client is going away.
    if (firstOutcome_ < 0) return;
    sessionUp_ = true;
    ++sessions_;
    dropReason_.clear();
    refusal_.clear();
    owedSince_ = std::chrono::steady_clock::now();
    first = firstOutcome_ == 0;
    if (first) firstOutcome_ = 1;
  }
  stateCv_.SignalAll();
  logger::Infof("MQTT 已连接");
  flushBuffer();
  // The first connection is made before the owner can register a callback:
  // callbacks see exactly the connections made after registration.
  if (!first) events_.Connected();
}

void MQTTClient::flushBuffer() {
  // Messages buffered while offline go first, in order; publishers keep
  // adding to the buffer until it is empty and connected_ is set.
  while (true) {
    std::deque<Buffered> batch;
    {
      MutexLock l(&mu_);
      if (buffer_.empty() || !sessionUp_) {
        connected_ = sessionUp_;
        servable_.store(connected_, std::memory_order_release);
        return;
      }
      batch.swap(buffer_);
    }
    for (const Buffered& b : batch) {
      int mid = 0;
      const int rc = mosquitto_publish(mosq_, &mid, b.topic.c_str(), static_cast<int>(b.payload.size()),
                                       b.payload.data(), 0, false);
      wakeIfPending();
      if (rc != MOSQ_ERR_SUCCESS) {
        logger::Errorf("MQTT 重连缓冲区消息发送失败,topic:{},错误:{}", b.topic, ClientError(rc));
        continue;
      }
      // Nobody waits for these; the entry lets their completion find a home.
      MutexLock l(&mu_);
      ids_.File(mid, {Kind::kPublish, nullptr});
    }
  }
}

void MQTTClient::onDisconnect(int rc) {
  bool lost = false;
  std::string cause;
  {
    MutexLock l(&mu_);
    ++generation_;
    connected_ = false;
    servable_.store(false, std::memory_order_release);
    probing_ = false;
    // QoS 0 messages, subscriptions and probes on the dropped connection are
    // gone with it; QoS 1 messages stay with the library, which sends them
    // again after the next connection.
    std::vector<internal::MessageIds::Entry> dropped;
    ids_.DropIf([this](const internal::MessageIds::Entry& e) { return e.kind == Kind::kPublish && qos_ == 1; },
                [&dropped](internal::MessageIds::Entry e) { dropped.push_back(std::move(e)); });
    for (internal::MessageIds::Entry& e : dropped) {
      if (e.ticket != nullptr) ready_.emplace_back(std::move(e.ticket), connectionLostError());
    }
    cause = !dropReason_.empty() ? dropReason_ : mosquitto_strerror(rc);
    lastError_ = !refusal_.empty() ? errors::New(refusal_)
                 : !dropReason_.empty() ? errors::New("MQTT error: " + dropReason_)
                                        : ClientError(rc);
    if (sessionUp_) {
      sessionUp_ = false;
      // A disconnection the owner asked for reports no error.
      lost = rc != MOSQ_ERR_SUCCESS;
    }
    dropReason_.clear();
  }
  stateCv_.SignalAll();
  if (!lost) return;
  logger::Errorf("MQTT Lost错误: {}", cause);
  events_.Lost();
}

void MQTTClient::complete(int mid, errors::Error result) {
  MutexLock l(&mu_);
  // Not filed yet: the library can finish a message before mosquitto_publish
  // (or _subscribe) has returned its id to the caller, who always comes to
  // claim the answer (see track).
  std::optional<internal::MessageIds::Entry> entry = ids_.Answer(mid, &result);
  if (!entry.has_value()) return;
  if (entry->kind == Kind::kProbe) probing_ = false;
  if (entry->kind == Kind::kPublish && qos_ == 1) releaseHeld();
  if (entry->ticket != nullptr) ready_.emplace_back(std::move(entry->ticket), std::move(result));
}

void MQTTClient::onMessage(const mosquitto_message* message) {
  touch();
  if (message == nullptr || message->topic == nullptr) return;
  std::string payload;
  if (message->payload != nullptr && message->payloadlen > 0) {
    payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
  }
  subscriptions_->Deliver(message->topic, std::move(payload));
}

void MQTTClient::track(Kind kind, int mid, uint64_t generation, const PendingOperations::Ticket& ticket) {
  errors::Error now;
  {
    MutexLock l(&mu_);
    if (std::optional<errors::Error> early = ids_.TakeEarly(mid)) {
      now = std::move(*early);
      if (kind == Kind::kPublish && qos_ == 1) releaseHeld();
    } else if (closed_) {
      now = notConnectedError();
    } else if (!(kind == Kind::kPublish && qos_ == 1) && generation != generation_) {
      // Dropped with the connection it was sent on; a QoS 1 message is sent
      // again on the next one.
      now = connectionLostError();
    } else {
      ids_.File(mid, {kind, ticket});
      return;
    }
  }
  pending_.Complete(ticket, std::move(now));
}

void MQTTClient::runReady() {
  std::vector<std::pair<PendingOperations::Ticket, errors::Error>> ready;
  {
    MutexLock l(&mu_);
    if (ready_.empty()) return;
    ready.swap(ready_);
  }
  for (auto& [ticket, result] : ready) pending_.Complete(ticket, std::move(result));
}

void MQTTClient::settle() {
  runReady();
  pending_.Expire(std::chrono::steady_clock::now());
}

void MQTTClient::Callback(std::shared_ptr<mq::Callback> callback) { events_.Register(std::move(callback)); }

errors::Error MQTTClient::Consume(const context::Context&, const std::vector<std::string>& topicParams,
                                  int splitN, Handler handler) {
  const std::string filter = JoinTopic(topicParams, kMQTTSeparator);
  uint64_t generation = 0;
  {
    MutexLock l(&mu_);
    if (closed_) return notConnectedError();
    generation = generation_;
  }
  // The subscription goes in first so that no message arriving right after
  // the broker's acknowledgement is missed.
  const internal::Subscriptions::Token added = subscriptions_->Add(filter, splitN, std::move(handler));
  errors::Error err = internal::AwaitDone([&](PublishDone done) {
    const PendingOperations::Ticket ticket = pending_.Add(std::move(done), internal::OperationDeadline(),
                                                          errors::New("subscribe was broken by timeout"));
    int mid = 0;
    const int rc = mosquitto_subscribe(mosq_, &mid, filter.c_str(), 0);
    wakeIfPending();
    if (rc == MOSQ_ERR_SUCCESS) {
      track(Kind::kSubscribe, mid, generation, ticket);
    } else {
      pending_.Complete(ticket, ClientError(rc));
    }
    runReady();
  });
  if (!err.ok()) subscriptions_->RemoveIf(filter, added);
  return err;
}

errors::Error MQTTClient::Publish(const context::Context& ctx, const std::vector<std::string>& topicParams,
                                  std::string_view payload) {
  return internal::AwaitDone([&](PublishDone done) {
    PublishAsync(ctx, topicParams, std::string(payload), std::move(done));
  });
}

void MQTTClient::PublishAsync(const context::Context& ctx, const std::vector<std::string>& topicParams,
                              std::string payload, PublishDone done) {
  const PendingOperations::Ticket ticket =
      pending_.Add(std::move(done), internal::OperationDeadline(ctx), errors::New(std::string(kPublishTimeoutError)));
  const std::string topic = JoinTopic(topicParams, kMQTTSeparator);
  // The library checks the protocol's limit; this only keeps the length an int.
  if (payload.size() > static_cast<size_t>(INT_MAX)) {
    pending_.Complete(ticket, ClientError(MOSQ_ERR_PAYLOAD_SIZE));
    return;
  }
  while (true) {
    uint64_t generation = 0;
    // The outcome, when it is known without the library.
    std::optional<errors::Error> settled;
    {
      MutexLock l(&mu_);
      if (closed_) {
        settled = notConnectedError();
      } else if (qos_ == 0 && !connected_) {
        // Offline: our buffer, sent after the next connection.
        if (buffer_.size() >= maxBuffered_) {
          settled = errors::New(std::string(kBufferFullError));
        } else {
          buffer_.push_back(Buffered{topic, std::move(payload)});
          settled = errors::Error();
        }
      } else if (ids_.Size() >= kMaxOutstanding) {
        settled = errors::New(std::string(kInFlightFullError));
      } else if (qos_ == 1 && !sessionUp_ && held_ >= maxBuffered_) {
        // The library keeps QoS 1 messages across a reconnection without a
        // limit of its own. The bound is on what waits for a connection:
        // those unacknowledged when it was lost and those published since.
        // On a live connection (sessionUp_: connected_ follows a moment
        // later, once the QoS 0 buffer is handed over) what is in flight
        // is bounded by kMaxOutstanding, and by the stall watch, which
        // drops a connection whose broker owes an answer for too long.
        settled = errors::New(std::string(kBufferFullError));
      } else {
        if (qos_ == 1 && held_++ == 0) owedSince_ = std::chrono::steady_clock::now();
        generation = generation_;
      }
    }
    if (settled.has_value()) {
      pending_.Complete(ticket, std::move(*settled));
      return;
    }
    int mid = 0;
    const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos_, false);
    wakeIfPending();
    // At QoS 1 the library queues the message before it tries the socket:
    // with no socket (NO_CONN), or a write that fails because the
    // connection has just broken (CONN_LOST, ERRNO), it keeps the message
    // and sends it again after the next connection, like one it could send.
    const bool kept =
        qos_ == 1 && (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO);
    if (rc == MOSQ_ERR_SUCCESS || kept) {
      track(Kind::kPublish, mid, generation, ticket);
      runReady();
      return;
    }
    runReady();
    if (qos_ == 1) {
      MutexLock l(&mu_);
      releaseHeld();
    }
    // At QoS 0 the library refuses while its connection is down, which the
    // disconnect callback may not have reported yet: buffer the message.
    if (rc != MOSQ_ERR_NO_CONN || qos_ != 0) {
      pending_.Complete(ticket, ClientError(rc));
      return;
    }
    MutexLock l(&mu_);
    if (connected_ && generation_ == generation) {
      connected_ = false;
      servable_.store(false, std::memory_order_release);
    }
  }
}

errors::Error MQTTClient::UnSubscription(const context::Context&,
                                         const std::vector<std::string>& topicParams) {
  const std::string filter = JoinTopic(topicParams, kMQTTSeparator);
  uint64_t generation = 0;
  {
    MutexLock l(&mu_);
    if (closed_) return notConnectedError();
    generation = generation_;
  }
  subscriptions_->Remove(filter);
  return internal::AwaitDone([&](PublishDone done) {
    const PendingOperations::Ticket ticket = pending_.Add(std::move(done), internal::OperationDeadline(),
                                                          errors::New("unsubscribe was broken by timeout"));
    int mid = 0;
    const int rc = mosquitto_unsubscribe(mosq_, &mid, filter.c_str());
    wakeIfPending();
    if (rc == MOSQ_ERR_SUCCESS) {
      track(Kind::kUnsubscribe, mid, generation, ticket);
    } else {
      pending_.Complete(ticket, ClientError(rc));
    }
    runReady();
  });
}

}  // namespace

errors::Result<std::unique_ptr<MQ>> NewMQTTClient(const MQTTConfig& config) {
  // 0 takes the record's default.
  const uint64_t maxBuffered =
      config.MaxBufferedMessages == 0 ? MQTTConfig().MaxBufferedMessages : config.MaxBufferedMessages;
  auto client = std::make_unique<MQTTClient>(config.Qos == 1 ? 1 : 0, maxBuffered);
  errors::Error err = client->Open(config);
  if (!err.ok()) return err;
  return std::unique_ptr<MQ>(std::move(client));
}

}  // namespace mq
