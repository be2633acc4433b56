#ifndef SDK_MQ_MQ_H_
#define SDK_MQ_MQ_H_

// One publish/subscribe interface over the message brokers the driver can
// talk to. The owner creates the configured backend once with NewMQ, keeps it
// for the life of the process and closes it once at shutdown. Topics are
// handed over as lists of parts; each backend joins them with its own
// separator (see sdk/mq/topic.h).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/config/mq_config.h"
#include "sdk/context/context.h"
#include "sdk/mq/completion_source.h"
#include "sdk/errors/error.h"
#include "sdk/errors/result.h"

namespace mq {

class MQ;

// Receives one message of a subscription: the message's full topic, that
// topic split into parts with the subscription's splitN, and the payload.
// Handlers run on the backend's threads, possibly several at once, and must
// be thread-safe.
using Handler = std::function<void(const std::string& topic,
                                   const std::vector<std::string>& topicParts,
                                   const std::string& payload)>;

// Receives the outcome of one PublishAsync: success, or the error Publish
// would have returned.
using PublishDone = std::function<void(errors::Error)>;

// Connection events of a backend. Connect runs after every successful
// (re)connection, Lost after every lost connection, one event at a time, in
// the order the events happened, on a thread of the backend. An error returned
// by either ends the process with status 1. A callback may use the queue it is
// given (for example to subscribe again) but must not register callbacks on it.
class Callback {
 public:
  virtual ~Callback() = default;
  virtual errors::Error Connect(MQ& mq) = 0;
  virtual errors::Error Lost(MQ& mq) = 0;
};

// A broker connection. Every operation is thread-safe. The context argument
// carries the caller's log entries; the backends read entries from it where
// they need them and otherwise ignore it.
class MQ {
 public:
  virtual ~MQ() = default;

  // Registers `callback`, kept for the life of the queue. Registration order
  // is dispatch order.
  virtual void Callback(std::shared_ptr<mq::Callback> callback) = 0;

  // Subscribes to the topic given by `topicParams` and hands every message
  // received on it to `handler`, with the received topic split into at most
  // `splitN` parts (see SplitTopic). Returns once the broker has accepted the
  // subscription, or the broker's or the client's error. Subscribing again
  // with the same parts replaces the handler. The queue keeps `handler` until
  // UnSubscription with the same parts or its own destruction; a call already
  // under way may still finish after UnSubscription returns, so whatever the
  // handler uses must outlive the queue.
  virtual errors::Error Consume(const context::Context& ctx,
                                const std::vector<std::string>& topicParams,
                                int splitN, Handler handler) = 0;

  // Publishes `payload` on the topic given by `topicParams` and returns the
  // outcome: within 30 s whatever the broker does, or by the deadline of
  // `ctx` when that comes first. The backends publish through PublishAsync
  // and wait for its `done`, so both take the same path and bound.
  virtual errors::Error Publish(const context::Context& ctx,
                                const std::vector<std::string>& topicParams,
                                std::string_view payload) = 0;

  // Publishes like Publish without waiting for the broker: `done` is called
  // exactly once with the outcome Publish would have returned, within the
  // same bound (30 s, or the deadline of `ctx` when earlier), whatever the
  // broker does: it freezes, the connection is lost, the queue is closed.
  // Only the deadline of `ctx` (and its entries) is read, before
  // PublishAsync returns; cancelling it afterwards changes nothing.
  //
  // `done` runs on the calling thread before PublishAsync returns (a failure
  // known at once, or a message that needs no answer, as at MQTT QoS 0 once
  // it is written), or on a thread of the backend: the one that reads the
  // broker's answers or the one that watches the deadlines. It never runs
  // with a lock of the backend held, so it may call PublishAsync again; it
  // must be cheap, since the backend's thread waits for it, and must not
  // call Publish, Consume or UnSubscription of the same queue, which may
  // wait for that very thread. The base publishes synchronously; every
  // backend overrides it.
  virtual void PublishAsync(const context::Context& ctx, const std::vector<std::string>& topicParams,
                            std::string payload, PublishDone done) {
    done(Publish(ctx, topicParams, payload));
  }

  // Ends the subscription made with the same `topicParams`.
  virtual errors::Error UnSubscription(const context::Context& ctx,
                                       const std::vector<std::string>& topicParams) = 0;

  // Closes the broker link, giving work in progress a short grace; the
  // owner calls it at shutdown, after everything that publishes has
  // stopped. Later operations fail with an error instead of reaching the
  // broker. A second call does nothing; destruction closes too.
  virtual void Close() = 0;

  // Whether the link to the broker is up right now, for health checks;
  // nothing where the backend cannot tell.
  virtual std::optional<bool> Connected() const { return std::nullopt; }

  // The broker's answers that complete PublishAsync, for threads that wait
  // on sockets anyway to read (see CompletionSource); null when publishes
  // complete without an answer from the broker or the backend cannot offer
  // its socket. It lives as long as the queue.
  virtual CompletionSource* Completions() { return nullptr; }
};

// Creates the backend named by `config.Type`, compared without regard to
// case: "MQTT", "RABBIT" or "KAFKA". Any other name fails with "未知mq类型".
// A backend's constructor error is returned unchanged. The backends live in
// sdk/mq/mqtt, sdk/mq/rabbit and sdk/mq/kafka.
errors::Result<std::unique_ptr<MQ>> NewMQ(const Config& config);

// The error text for a `Type` that names no backend.
inline constexpr std::string_view kUnknownTypeError = "未知mq类型";

}  // namespace mq

#endif  // SDK_MQ_MQ_H_
