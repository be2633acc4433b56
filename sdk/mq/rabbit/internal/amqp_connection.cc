/*
 * Runs one AMQP connection over rabbitmq-c, from name lookup to close. Dial connects a
 * non-blocking socket and wraps it in an AmqpConnection, on which Login has to succeed before
 * channels are opened. Requests that wait for an answer pass the reply through replyError, which
 * separates a closed channel from a dead connection. What the broker sends unasked comes in
 * through Pump, which gives method frames to handleMethod and from there to the Sink. They all
 * share brokenError_: once markBroken has set it, requests return it at once and Pump reads
 * nothing more.
 */
#include "sdk/mq/rabbit/internal/amqp_connection.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace mq::internal {
namespace {

// Frames up to the library's default size; the broker may agree to less.
constexpr int kFrameMax = AMQP_DEFAULT_FRAME_SIZE;
// Frames one Pump handles at most, so that a flood of deliveries does not
// keep the caller from its other work; the rest stays buffered.
constexpr int kMaxFramesPerPump = 256;

// Borrows the characters of `s` without copying, so `s` has to outlive the library call. The cast
// only fits the library's non-const field.
amqp_bytes_t Bytes(std::string_view s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char*>(s.data());
  return b;
}

// Copies, because the library's bytes are gone once its buffers are released or the message is
// destroyed.
std::string Text(const amqp_bytes_t& b) {
  if (b.bytes == nullptr || b.len == 0) return {};
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

// Splits into whole seconds and the remainder in microseconds: 1500 ms gives tv_sec 1 and tv_usec
// 500000.
timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Code 404 with the text "NOT_FOUND" reads "AMQP server error 404: NOT_FOUND".
errors::Error ServerError(uint16_t code, const amqp_bytes_t& reason) {
  return errors::Errorf("AMQP server error {}: {}", code, Text(reason));
}

// Drains an eventfd (or pipe) that polled readable.
// Connects a non-blocking TCP socket to one address; returns the socket or
// -1 with `err` set. `cancelled` is set when the caller gave up.
int connectOne(const addrinfo& addr, std::chrono::steady_clock::time_point deadline, const concurrent::WakeFd& wake,
               const std::function<bool()>& abandon, errors::Error& err, bool& cancelled) {
  // Non-blocking, so that connect returns at once and the wait happens in poll, where the deadline
  // and `wake` can end it.
  const int fd = ::socket(addr.ai_family, addr.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, addr.ai_protocol);
  if (fd < 0) {
    err = errors::Errorf("AMQP error: socket: {}", std::strerror(errno));
    return -1;
  }
  // TCP_NODELAY sends small frames without waiting to fill a segment. Both options are optional,
  // so their results are ignored.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  if (::connect(fd, addr.ai_addr, addr.ai_addrlen) == 0) return fd;
  // EINPROGRESS is the normal answer of a non-blocking connect; any other errno is a final failure
  // for this address.
  if (errno != EINPROGRESS) {
    err = errors::Errorf("AMQP error: connect: {}", std::strerror(errno));
    ::close(fd);
    return -1;
  }
  while (true) {
    // Computed anew in each round, so interrupted polls and wake-ups do not extend the deadline.
    // The cast truncates: less than 1 ms left counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      err = errors::New("AMQP error: connect: timed out");
      ::close(fd);
      return -1;
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
    // Without a valid `wake` only the first entry is passed, and the second is never looked at.
    const int n = ::poll(fds, wake.valid() ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errors::Errorf("AMQP error: poll: {}", std::strerror(errno));
      ::close(fd);
      return -1;
    }
    // Looked at before the socket, so giving up wins even when the connection completes in the
    // same round.
    if (wake.valid() && (fds[1].revents & POLLIN) != 0) {
      wake.Drain();
      // When the caller does not want to give up, the wake-up has been consumed and the wait goes
      // on.
      if (abandon && abandon()) {
        cancelled = true;
        ::close(fd);
        return -1;
      }
    }
    // Errors and hang-ups end the wait as well as writability; SO_ERROR below tells success from
    // failure.
    if (fds[0].revents != 0) break;
  }
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
    // soError is the reason the connect failed; errno counts only when getsockopt itself failed.
    err = errors::Errorf("AMQP error: connect: {}", std::strerror(soError != 0 ? soError : errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

errors::Error AmqpLibraryError(int status) {
  return errors::Errorf("AMQP error: {}", amqp_error_string2(status));
}

// The result is a connected socket only: nothing of the AMQP protocol has been exchanged before
// Login.
errors::Result<std::unique_ptr<AmqpConnection>> AmqpConnection::Dial(const Options& options, const concurrent::WakeFd& wake,
                                                                      const std::function<bool()>& abandon) {
  addrinfo hints{};
  // Accepts IPv4 and IPv6 addresses alike, tried in the order the resolver returns them.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options.port);
  const int rc = ::getaddrinfo(options.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return errors::Errorf("AMQP error: {} ({}: {})", amqp_error_string2(AMQP_STATUS_HOSTNAME_RESOLUTION_FAILED),
                          options.host, ::gai_strerror(rc));
  }
  // Stands only if the loop tries nothing. Each failed attempt overwrites it, so the caller sees
  // the error of the last address.
  errors::Error err = errors::New("AMQP error: no address to connect to");
  int fd = -1;
  for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    bool cancelled = false;
    // Every address gets a fresh deadline: with a 20 s time-out, two silent addresses can take 40
    // s.
    fd = connectOne(*a, std::chrono::steady_clock::now() + options.connectTimeout, wake, abandon, err, cancelled);
    // Giving up applies to the whole dial, so the remaining addresses are not tried.
    if (cancelled) {
      ::freeaddrinfo(found);
      return errors::New("AMQP error: connection attempt abandoned");
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return err;
  return std::unique_ptr<AmqpConnection>(new AmqpConnection(options, fd));
}

// Takes over `fd`. A failure here cannot be returned, so it is stored as the broken state and the
// next request, normally Login, reports it.
AmqpConnection::AmqpConnection(const Options& options, int fd) : options_(options), fd_(fd) {
  state_ = amqp_new_connection();
  amqp_socket_t* socket = state_ != nullptr ? amqp_tcp_socket_new(state_) : nullptr;
  // Nothing owns the descriptor yet, so it is closed here. state_ may be null from now on, which
  // is why the other methods test broken() before they use it.
  if (socket == nullptr) {
    ::close(fd_);
    fd_ = -1;
    markBroken(AmqpLibraryError(AMQP_STATUS_NO_MEMORY));
    return;
  }
  // From here the library's socket owns the descriptor.
  amqp_tcp_socket_set_sockfd(socket, fd_);
}

AmqpConnection::~AmqpConnection() {
  // Frees the library's socket too, which closes the descriptor; closing fd_ separately would
  // close it twice.
  if (state_ != nullptr) amqp_destroy_connection(state_);
}

errors::Error AmqpConnection::Login() {
  if (broken()) return brokenError_;
  // Set before amqp_login, because the handshake limit applies to that very call; the RPC limit
  // governs the requests after it.
  const timeval handshake = ToTimeval(options_.connectTimeout);
  const timeval rpc = ToTimeval(options_.rpcTimeout);
  amqp_set_handshake_timeout(state_, &handshake);
  amqp_set_rpc_timeout(state_, &rpc);
  // The library sends locale "en_US". Channel limit 0 takes the broker's.
  const amqp_rpc_reply_t reply =
      amqp_login(state_, options_.vhost.c_str(), 0, kFrameMax, options_.heartbeatSeconds, AMQP_SASL_METHOD_PLAIN,
                 options_.username.c_str(), options_.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    // Channel 0 stands for the connection itself in AMQP.
    errors::Error err = replyError(0, reply);
    // A refused login leaves nothing worth keeping.
    markBroken(err);
    return err;
  }
  const int channelMax = amqp_get_channel_max(state_);
  // A limit of 0 means no limit and becomes 65535, the highest channel number; 2047 stays 2047.
  channelMax_ = static_cast<uint16_t>(channelMax > 0 && channelMax <= UINT16_MAX ? channelMax : UINT16_MAX);
  heartbeat_ = amqp_get_heartbeat(state_);
  return {};
}

// Keeps the first error, so later calls report the original cause and not a consequence of it.
// Nothing resets it: a broken connection has to be replaced by a new one.
void AmqpConnection::markBroken(errors::Error error) {
  if (brokenError_.ok()) brokenError_ = std::move(error);
}

errors::Error AmqpConnection::libraryFailure(int status) {
  errors::Error err = AmqpLibraryError(status);
  markBroken(err);
  return err;
}

// `channel` is where a channel close gets acknowledged, so it has to be the channel the request
// was made on. The reply's decoded data belongs to the library and must still be valid, so call
// this before releasing buffers.
errors::Error AmqpConnection::replyError(uint16_t channel, const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return libraryFailure(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD && reply.reply.decoded != nullptr) {
        const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
        errors::Error err = ServerError(close->reply_code, close->reply_text);
        amqp_channel_close_ok_t ok{};
        // The channel number cannot be used again until the broker has this close-ok. The
        // connection survives the refusal and breaks only if the sending fails.
        const int rc = amqp_send_method(state_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        if (rc != AMQP_STATUS_OK) markBroken(AmqpLibraryError(rc));
        return err;
      }
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD && reply.reply.decoded != nullptr) {
        const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
        errors::Error err = ServerError(close->reply_code, close->reply_text);
        amqp_connection_close_ok_t ok{};
        // The result is ignored, since the connection is over whether or not the broker gets the
        // answer.
        amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        markBroken(err);
        return err;
      }
      return libraryFailure(AMQP_STATUS_UNEXPECTED_STATE);
    default:
      return libraryFailure(AMQP_STATUS_UNEXPECTED_STATE);
  }
}

// Fetches the outcome of the request just made, which is why the callers ignore the library
// function's own return value. Nothing else may use state_ in between. The error text is copied
// before the buffers are released.
errors::Error AmqpConnection::lastReply(uint16_t channel) {
  const amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
  errors::Error err = replyError(channel, reply);
  amqp_maybe_release_buffers(state_);
  return err;
}

errors::Error AmqpConnection::OpenChannel(uint16_t channel) {
  if (broken()) return brokenError_;
  amqp_channel_open(state_, channel);
  return lastReply(channel);
}

errors::Error AmqpConnection::CloseChannel(uint16_t channel) {
  if (broken()) return brokenError_;
  // This library call returns the reply itself, so lastReply is not needed.
  const amqp_rpc_reply_t reply = amqp_channel_close(state_, channel, AMQP_REPLY_SUCCESS);
  errors::Error err = replyError(channel, reply);
  amqp_maybe_release_buffers(state_);
  return err;
}

errors::Error AmqpConnection::DeclareQueue(uint16_t channel, std::string_view queue, bool durable, bool autoDelete,
                                           bool exclusive) {
  if (broken()) return brokenError_;
  // The library takes exclusive before auto-delete, the reverse of this method's parameters; as
  // all are flags, a swap would compile unnoticed.
  amqp_queue_declare(state_, channel, Bytes(queue), /*passive=*/0, durable, exclusive, autoDelete, amqp_empty_table);
  return lastReply(channel);
}

errors::Error AmqpConnection::DeclareExchange(uint16_t channel, std::string_view exchange, std::string_view type,
                                              bool durable, bool autoDelete, bool internal) {
  if (broken()) return brokenError_;
  amqp_exchange_declare(state_, channel, Bytes(exchange), Bytes(type), /*passive=*/0, durable, autoDelete, internal,
                        amqp_empty_table);
  return lastReply(channel);
}

// A missing exchange costs the channel: the caller has to open it again before using it further.
errors::Error AmqpConnection::CheckExchange(uint16_t channel, std::string_view exchange) {
  if (broken()) return brokenError_;
  // The type is not compared in a passive declaration.
  amqp_exchange_declare(state_, channel, Bytes(exchange), Bytes("topic"), /*passive=*/1, /*durable=*/0,
                        /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
  return lastReply(channel);
}

errors::Error AmqpConnection::BindQueue(uint16_t channel, std::string_view queue, std::string_view exchange,
                                        std::string_view bindingKey) {
  if (broken()) return brokenError_;
  amqp_queue_bind(state_, channel, Bytes(queue), Bytes(exchange), Bytes(bindingKey), amqp_empty_table);
  return lastReply(channel);
}

errors::Error AmqpConnection::Prefetch(uint16_t channel, uint16_t count) {
  if (broken()) return brokenError_;
  // With global 0 RabbitMQ applies the count to each consumer started later on the channel, so
  // this belongs before Consume. A count of 0 means no limit.
  amqp_basic_qos(state_, channel, /*prefetch_size=*/0, count, /*global=*/0);
  return lastReply(channel);
}

errors::Error AmqpConnection::Consume(uint16_t channel, std::string_view queue, std::string_view consumerTag,
                                      bool autoAck) {
  if (broken()) return brokenError_;
  amqp_basic_consume(state_, channel, Bytes(queue), Bytes(consumerTag), /*no_local=*/0, autoAck, /*exclusive=*/0,
                     amqp_empty_table);
  return lastReply(channel);
}

errors::Error AmqpConnection::Cancel(uint16_t channel, std::string_view consumerTag) {
  if (broken()) return brokenError_;
  amqp_basic_cancel_t cancel{};
  cancel.consumer_tag = Bytes(consumerTag);
  // Tells the broker not to answer. Deliveries already on their way can still reach the Sink after
  // this returns.
  cancel.nowait = 1;
  const int rc = amqp_send_method(state_, channel, AMQP_BASIC_CANCEL_METHOD, &cancel);
  if (rc != AMQP_STATUS_OK) return libraryFailure(rc);
  return {};
}

errors::Error AmqpConnection::SelectConfirms(uint16_t channel) {
  if (broken()) return brokenError_;
  amqp_confirm_select(state_, channel);
  return lastReply(channel);
}

errors::Error AmqpConnection::Publish(uint16_t channel, std::string_view exchange, std::string_view routingKey,
                                      std::string_view contentType, uint8_t deliveryMode, std::string_view body) {
  if (broken()) return brokenError_;
  amqp_basic_properties_t props{};
  // Only properties whose flag is set are sent, so a further field needs its flag here as well.
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = Bytes(contentType);
  props.delivery_mode = deliveryMode;
  const int rc = amqp_basic_publish(state_, channel, Bytes(exchange), Bytes(routingKey), /*mandatory=*/0,
                                    /*immediate=*/0, &props, Bytes(body));
  // A failure may leave part of the message on the wire: the connection
  // cannot be trusted any more.
  if (rc != AMQP_STATUS_OK) return libraryFailure(rc);
  return {};
}

bool AmqpConnection::FramesQueued() const { return !broken() && amqp_frames_enqueued(state_) != 0; }

bool AmqpConnection::Buffered() const {
  // The second test covers raw bytes already read from the socket but not yet made into a frame,
  // possibly only part of one.
  return !broken() && (amqp_frames_enqueued(state_) != 0 || amqp_data_in_buffer(state_) != 0);
}

void AmqpConnection::Pump(Sink& sink, std::chrono::milliseconds wait) {
  timeval tv = ToTimeval(wait);
  // Tests broken() each time, because handling a frame can break the connection.
  for (int frames = 0; frames < kMaxFramesPerPump && !broken(); ++frames) {
    amqp_frame_t frame;
    const int rc = amqp_simple_wait_frame_noblock(state_, &frame, &tv);
    // Only the first frame may be waited for; a zero time-out makes the later rounds take just
    // what is there.
    tv = timeval{};
    if (rc == AMQP_STATUS_TIMEOUT) break;
    if (rc != AMQP_STATUS_OK) {
      markBroken(AmqpLibraryError(rc));
      break;
    }
    // Content frames of a delivery are read with its method; any others
    // belong to nothing we know.
    if (frame.frame_type == AMQP_FRAME_METHOD) {
      handleMethod(sink, frame.channel, frame.payload.method.id, frame.payload.method.decoded);
    }
    // Comes after handleMethod, because the decoded method lies in the memory this may recycle.
    amqp_maybe_release_buffers(state_);
  }
}

void AmqpConnection::handleMethod(Sink& sink, uint16_t channel, uint32_t method, void* decoded) {
  switch (method) {
    case AMQP_BASIC_DELIVER_METHOD: {
      const auto* deliver = static_cast<const amqp_basic_deliver_t*>(decoded);
      std::string tag = Text(deliver->consumer_tag);
      std::string routingKey = Text(deliver->routing_key);
      amqp_message_t message;
      // Blocks until the header and the whole body have arrived. Frames of other channels read
      // meanwhile are queued in the library, where FramesQueued sees them.
      const amqp_rpc_reply_t reply = amqp_read_message(state_, channel, &message, 0);
      if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        errors::Error err = replyError(channel, reply);
        // A broken connection is not reported per channel; the caller learns of it from broken()
        // after Pump.
        if (!broken()) sink.ChannelClosed(channel, std::move(err));
        return;
      }
      // Copied first, since destroying the message frees its body.
      std::string body = Text(message.body);
      amqp_destroy_message(&message);
      sink.Delivery(channel, std::move(tag), std::move(routingKey), std::move(body));
      return;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      const auto* close = static_cast<const amqp_channel_close_t*>(decoded);
      errors::Error err = ServerError(close->reply_code, close->reply_text);
      amqp_channel_close_ok_t ok{};
      const int rc = amqp_send_method(state_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      if (rc != AMQP_STATUS_OK) {
        markBroken(AmqpLibraryError(rc));
        return;
      }
      sink.ChannelClosed(channel, std::move(err));
      return;
    }
    case AMQP_BASIC_ACK_METHOD: {
      const auto* ack = static_cast<const amqp_basic_ack_t*>(decoded);
      // A range is passed on as one call: tag 7 with `multiple` settles 7 and all earlier open
      // tags, and the Sink has to work out which those are.
      sink.Confirmed(channel, ack->delivery_tag, ack->multiple != 0, /*ack=*/true);
      return;
    }
    case AMQP_BASIC_NACK_METHOD: {
      const auto* nack = static_cast<const amqp_basic_nack_t*>(decoded);
      sink.Confirmed(channel, nack->delivery_tag, nack->multiple != 0, /*ack=*/false);
      return;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      const auto* close = static_cast<const amqp_connection_close_t*>(decoded);
      errors::Error err = ServerError(close->reply_code, close->reply_text);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      // The Sink gets no call for this; Pump's loop ends and brokenError() holds the broker's
      // reason.
      markBroken(std::move(err));
      return;
    }
    default:
      // basic.cancel-ok, channel.close-ok of a close that gave up waiting,
      // and the like: nothing to do.
      return;
  }
}

errors::Error AmqpConnection::Close(std::chrono::milliseconds timeout) {
  if (broken()) return brokenError_;
  const timeval tv = ToTimeval(timeout);
  // Replaces the time-out set by Login; no request follows that would need the old one.
  amqp_set_rpc_timeout(state_, &tv);
  const amqp_rpc_reply_t reply = amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
    // Marks even a clean close as broken, so later calls fail with this text instead of using a
    // closed connection, and a second Close returns it too.
    markBroken(errors::New("AMQP error: connection closed"));
    return {};
  }
  return replyError(0, reply);
}

}  // namespace mq::internal
