#ifndef SDK_MQ_RABBIT_RABBIT_CLIENT_H_
#define SDK_MQ_RABBIT_RABBIT_CLIENT_H_

// The RabbitMQ (AMQP 0-9-1) backend of MQ, on rabbitmq-c.
//
// Topics travel through topic exchanges: the topic parts joined with "." are
// the routing key of a publication and the binding key of a subscription,
// where "*" matches one word and "#" any number of words. Callers name the
// exchange, and subscribers their queue, in entries of the call context (see
// WithExchange and WithQueue).
//
// Connection: plain TCP to Host:Port, PLAIN login with Username and Password,
// locale "en_US", heartbeat 10 s, virtual host VHost ("/" when empty). The
// user name, password and virtual host go to the client as separate values;
// the address form of RabbitDNS is only used in log and error texts, with the
// password masked. Exchange names the fallback exchange of Publish; Queue is
// not read.
//
// Publish: to the context's exchange, or the configured Exchange when the
// context names none (the system's own publishers name none); with neither
// it fails with kExchangeNotFoundError. Delivery mode 1 (transient), content
// type "text/plain", not mandatory. PublishAsync queues the message for the
// backend's I/O thread and returns; that thread reports the outcome to done
// (Publish is PublishAsync and a wait for it):
//  - without Confirm (the default): once the message was written to the
//    connection;
//  - with Confirm (mq.rabbit.confirm): the publishing channel is in
//    confirm mode, and the outcome is the broker's: success on basic.ack
//    (the broker has routed the message), kNackedError on basic.nack, and
//    the cause when the channel or the connection is lost before the
//    broker confirmed it (the message may or may not have been routed).
//    It costs a confirmation frame per message from the broker and a map
//    entry per message in flight; see mq_bench --type rabbit.
// The configured exchange is
// declared (topic, durable, like Consume declares its exchange) whenever the
// publishing channel is opened, so that points published to it are routed
// from the start, and again after it was deleted. A Publish to any other
// exchange first checks, once per channel, that the exchange exists, and
// fails with the broker's refusal ("AMQP server error 404: ...") when it
// does not. An exchange deleted while in use makes the broker drop the next
// message and close the publishing channel: the messages written before the
// backend reads that refusal are lost without an error; then the channel is
// opened again at once, the configured exchange declared again and every
// other exchange checked again at its next use (with Confirm, those
// messages fail with the refusal). Such refusals are logged, at most one
// line per 10 s for each kind.
//
// Consume: declares the context's queue (durable, auto-delete), the
// context's exchange (topic, durable), binds them with the binding key,
// prefetch 1, and consumes with automatic acknowledgement under the binding
// key as consumer tag, on a channel of its own. Handlers run on one thread
// of the backend, one message at a time, in the order the broker delivered
// them. Subscribing again with the same parts replaces the earlier
// subscription (its channel is closed). UnSubscription cancels the consumer
// of that tag and closes its channel; the broker then deletes the queue once
// it has no consumer left.
//
// Losing the connection (broker restart, a socket error, the broker closing
// it, two heartbeat periods without a word from the broker, also while
// messages are being written to it, or with an operation making no
// progress): "RabbitMQ Lost错误: <cause>" is logged, Lost
// is dispatched to the callbacks, and the backend reconnects, waiting 1 s
// before the first attempt and doubling up to 30 s; each successful
// connection logs "RabbitMQ 已连接 <address>" and, after the first, dispatches
// Connect. Subscriptions die with the connection and are not resumed: owners
// subscribe again from their Connect callback. While no connection is up,
// every operation fails at once with kNotConnectedError; nothing is buffered
// for later (messages are transient and unconfirmed, so a buffer would only
// turn a visible failure into a silent loss when the next connection fails
// too). Without Confirm, a message written just before the connection broke
// may still be lost without an error.
//
// Every operation completes within 30 s (kOperationTimeoutError otherwise),
// a publication by the deadline of its context when that comes first,
// whatever the broker does; the watch thread fails those that reach their
// deadline. Close fails what is still under way with kClosedError, after
// giving unconfirmed publications 1 s for the broker's confirmation.

#include <string>
#include <string_view>

#include "sdk/config/mq_config.h"
#include "sdk/context/context.h"
#include "sdk/errors/result.h"
#include "sdk/mq/mq.h"

namespace mq {

// The keys of the call-context entries this backend reads (text values).
inline constexpr char kExchangeEntry[] = "exchange";
inline constexpr char kQueueEntry[] = "queue";

// A child of `parent` naming the exchange of Publish and Consume.
context::Context WithExchange(const context::Context& parent, std::string exchange);
// A child of `parent` naming the queue of Consume.
context::Context WithQueue(const context::Context& parent, std::string queue);

inline constexpr std::string_view kExchangeNotFoundError = "context exchange not found";
inline constexpr std::string_view kQueueNotFoundError = "context queue not found";
// The first connection failed; followed by the address and the cause.
inline constexpr std::string_view kConnectErrorPrefix = "创建AMQP客户端错误: ";
// An operation while the connection is down (lost, being re-established).
inline constexpr std::string_view kNotConnectedError = "RabbitMQ 未连接";
// An operation after Close.
inline constexpr std::string_view kClosedError = "RabbitMQ 客户端已关闭";
// An operation that found no end within 30 s (or its context's deadline).
inline constexpr std::string_view kOperationTimeoutError = "RabbitMQ 操作超时";
// With Confirm: the broker refused to take a message (basic.nack).
inline constexpr std::string_view kNackedError = "RabbitMQ 拒收消息";

// "amqp://user:******@host:port/vhost": the connection address for log and
// error texts, the password masked.
std::string RabbitDNS(const RabbitMQConfig& config);

// Connects and returns the backend, or "创建AMQP客户端错误: <address>: <cause>"
// and no backend. Close closes the connection (a close error is logged as
// "rabbitmq close error: %s").
errors::Result<std::unique_ptr<MQ>> NewRabbitClient(const RabbitMQConfig& config);

}  // namespace mq

#endif  // SDK_MQ_RABBIT_RABBIT_CLIENT_H_
