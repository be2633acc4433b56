#ifndef SDK_MQ_RABBIT_INTERNAL_AMQP_CONNECTION_H_
#define SDK_MQ_RABBIT_INTERNAL_AMQP_CONNECTION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/errors/result.h"
#include "sdk/sync/wake_fd.h"

// Opaque rabbitmq-c types, so that only the implementation sees <amqp.h>.
struct amqp_connection_state_t_;
struct amqp_rpc_reply_t_;

namespace mq::internal {

// One AMQP 0-9-1 connection on rabbitmq-c and the few calls the RabbitMQ
// backend makes on it. It hides the library's reply records: every call
// returns an error with a readable text, and tells a refusal that closed one
// channel apart from a failure of the whole connection:
//  - the broker closed the channel (for example a declaration that contradicts
//    an existing one): the close is acknowledged, the channel is closed and
//    may be opened again; the error is "AMQP server error <code>: <text>".
//  - anything else (socket error, missed heartbeats, a reply that did not
//    come within the RPC time-out, the broker closing the connection): the
//    connection is broken from then on, broken() is true and every later
//    call fails with the same error.
//
// Thread-compatible: rabbitmq-c connections are not thread-safe, so one
// thread at a time uses the object (the backend's I/O thread).
class AmqpConnection {
 public:
  struct Options {
    std::string host;
    int port = 0;
    std::string username;
    std::string password;
    std::string vhost;  // sent as it is; the caller maps "" to "/"
    int heartbeatSeconds = 10;
    // Bounds the TCP connection and, separately, the login handshake.
    std::chrono::milliseconds connectTimeout{20000};
    // Bounds each request that waits for the broker's reply.
    std::chrono::milliseconds rpcTimeout{10000};
  };

  // What the broker sends on its own, handed over by Pump.
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void Delivery(uint16_t channel, std::string consumerTag, std::string routingKey, std::string body) = 0;
    // The broker closed `channel`; the close is acknowledged already.
    virtual void ChannelClosed(uint16_t channel, errors::Error why) = 0;
    // On a channel in confirm mode: the broker took (`ack`) or refused the
    // message of `deliveryTag`, and with `multiple` every earlier one too.
    virtual void Confirmed(uint16_t channel, uint64_t deliveryTag, bool multiple, bool ack) = 0;
  };

  // Opens the TCP connection (every address of `host` in turn, each within
  // the connect time-out). `wake` is notified when the caller may want to
  // give up; it is then drained and `abandon` asked.
  static errors::Result<std::unique_ptr<AmqpConnection>> Dial(const Options& options, const concurrent::WakeFd& wake,
                                                              const std::function<bool()>& abandon);
  // Drops the socket without the closing handshake (see Close).
  ~AmqpConnection();
  AmqpConnection(const AmqpConnection&) = delete;
  AmqpConnection& operator=(const AmqpConnection&) = delete;

  // The login handshake on the dialled socket: PLAIN with the user name and
  // password, locale "en_US", the virtual host, the heartbeat, the broker's
  // channel limit. Shutting the socket down from another thread ends it.
  errors::Error Login();

  int fd() const { return fd_; }
  // The channel limit agreed with the broker (valid after Login).
  uint16_t channelMax() const { return channelMax_; }
  // The heartbeat period agreed with the broker, 0 for none (after Login).
  int heartbeatSeconds() const { return heartbeat_; }
  bool broken() const { return !brokenError_.ok(); }
  const errors::Error& brokenError() const { return brokenError_; }

  errors::Error OpenChannel(uint16_t channel);
  // Closes the channel and waits for the broker to confirm.
  errors::Error CloseChannel(uint16_t channel);
  errors::Error DeclareQueue(uint16_t channel, std::string_view queue, bool durable, bool autoDelete,
                             bool exclusive);
  errors::Error DeclareExchange(uint16_t channel, std::string_view exchange, std::string_view type, bool durable,
                                bool autoDelete, bool internal);
  // A passive declaration: whether the exchange exists, whatever its
  // settings. The broker refuses (and closes the channel) when it does not.
  errors::Error CheckExchange(uint16_t channel, std::string_view exchange);
  errors::Error BindQueue(uint16_t channel, std::string_view queue, std::string_view exchange,
                          std::string_view bindingKey);
  errors::Error Prefetch(uint16_t channel, uint16_t count);
  errors::Error Consume(uint16_t channel, std::string_view queue, std::string_view consumerTag, bool autoAck);
  // Sends basic.cancel without waiting for the broker's reply.
  errors::Error Cancel(uint16_t channel, std::string_view consumerTag);
  // confirm.select: from now on the broker confirms every message published
  // on the channel (basic.ack or basic.nack, see Sink::Confirmed), counting
  // them from 1 in the order they were published.
  errors::Error SelectConfirms(uint16_t channel);
  // basic.publish, not mandatory, not immediate, without waiting for any
  // confirmation: success means the message was written to the socket.
  errors::Error Publish(uint16_t channel, std::string_view exchange, std::string_view routingKey,
                        std::string_view contentType, uint8_t deliveryMode, std::string_view body);

  // Handles what the broker has sent, waiting at most `wait` for the first
  // frame and not at all for more, up to a few hundred frames (Buffered then
  // says whether more are waiting). Any call here also sends a heartbeat
  // that is due; with a `wait` above zero it also notices a broker that has
  // been silent for two heartbeat periods (the connection breaks).
  void Pump(Sink& sink, std::chrono::milliseconds wait);
  // Whether the library holds received data that a poll of fd() would not
  // report.
  bool Buffered() const;
  // Whether the library holds whole frames it read while waiting for
  // something else (the reply to a request, the rest of a message).
  bool FramesQueued() const;

  // connection.close, waiting at most `timeout` for the broker's answer.
  errors::Error Close(std::chrono::milliseconds timeout);

 private:
  AmqpConnection(const Options& options, int fd);
  // The error of an RPC reply; acknowledges a channel or connection close,
  // marks the connection broken where the reply says so.
  errors::Error replyError(uint16_t channel, const amqp_rpc_reply_t_& reply);
  errors::Error lastReply(uint16_t channel);
  errors::Error libraryFailure(int status);
  void markBroken(errors::Error error);
  void handleMethod(Sink& sink, uint16_t channel, uint32_t method, void* decoded);

  const Options options_;
  amqp_connection_state_t_* state_ = nullptr;
  int fd_ = -1;  // owned by state_'s socket
  uint16_t channelMax_ = 0;
  int heartbeat_ = 0;
  errors::Error brokenError_;
};

// The error text of a rabbitmq-c status code: "AMQP error: <text>".
errors::Error AmqpLibraryError(int status);

}  // namespace mq::internal

#endif  // SDK_MQ_RABBIT_INTERNAL_AMQP_CONNECTION_H_
