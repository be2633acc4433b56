#ifndef SDK_MQ_KAFKA_KAFKA_CLIENT_H_
#define SDK_MQ_KAFKA_KAFKA_CLIENT_H_

// The Kafka backend of MQ, on librdkafka.
//
// Topics: the first topic part is the Kafka topic; the other parts, joined
// with "/", are the message key (a single part is the key as well). A
// received message is seen as the full topic "<topic>/<key>", which is what
// subscription filters match and what handlers get.
//
// Client: NewKafkaClient checks the configuration and makes one client
// handle for Brokers, which it uses to fetch the cluster's metadata before
// it returns, so an unreachable cluster fails at start (after at most 20 s,
// sooner when every broker refuses). Settings (everything else keeps
// librdkafka's defaults):
//  - Version: broker.version.fallback (default 0.10.2.0); the client still
//    asks each broker which protocol versions it speaks;
//  - ClientID: client.id when set;
//  - MaxOpenRequests: max.in.flight.requests.per.connection, 5 when 0;
//  - one acknowledgement (the partition leader) per message: acks=1;
//  - no lingering for a batch (linger.ms=0): messages of concurrent
//    publishers still share requests, gathered while earlier ones are in
//    flight;
//  - Balancer: the partitioner of every topic produced to (see
//    internal/partitioner.h); Partition is accepted and changes nothing,
//    since the partitioner picks the partition of every message;
//  - consumers: group GroupID, range assignment, a new group starts at the
//    newest offset, each message is marked (its offset stored) after its
//    handler returned, and marked offsets are committed every second unless
//    AutoCommit is false (then nothing commits them); a subscription may
//    create its topic, as producing does.
//
// PublishAsync hands the message to the producer and returns; its done
// runs on the producer's poll thread with the delivery report: success once
// the partition leader acknowledged the message, or the delivery's error
// ("发送消息错误:<cause>"; librdkafka's own retries apply within the
// limit). A message without a report after 30 s (message.timeout.ms), or
// by the deadline of its context when that comes first, fails with
// "发送消息错误:Local: Message timed out". Publish is PublishAsync followed
// by a wait for that outcome. Any number of threads may publish at once;
// they share one producer, so their messages travel in the same requests
// and their acknowledgements overlap. Close reports the messages it purges
// ("发送消息错误:Local: Purged in queue" or "... in flight").
//
// Consume starts a subscription: a consumer of group GroupID on the Kafka
// topic, whose messages pass through the filter (the parts joined with "/",
// with MQTT wildcards: "+" one level, "#" any rest; other characters keep
// their regular-expression meaning) to the handler, one message at a time
// in the order received. A subscription ends when the context given to
// Consume ends, at the group's next rebalance, or at the first error the
// consumer reports; 1 s after its end every registered Callback gets Lost,
// then Connect, so the owner can subscribe again. UnSubscription ends
// nothing: the owner ends a subscription through its context. After Close
// no callback runs.
//
// Bounds: at most kMaxSubscriptions subscriptions at once (each has three
// threads and a consumer of its own) and kMaxTopics topics produced to.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/config/mq_config.h"
#include "sdk/errors/result.h"
#include "sdk/mq/mq.h"

namespace mq {

inline constexpr std::string_view kKafkaNoBrokersError = "kafka地址为空";
inline constexpr std::string_view kKafkaEmptyTopicError = "topic为空";
inline constexpr std::string_view kKafkaNoClientError = "客户端为空";

inline constexpr size_t kMaxSubscriptions = 64;
inline constexpr size_t kMaxTopics = 1024;

// Creates the backend, or fails with "kafka地址为空" (Brokers holds no
// address: none, or only empty or blank entries, which are skipped),
// "解析kafka的version错误:<cause>" or "创建kafka客户端错误:<cause>".
// Close logs "关闭kafka客户端", ends the subscriptions and closes the
// client, giving messages still queued 5 s; a failure there is logged as
// "关闭kafka客户端错误:<cause>".
errors::Result<std::unique_ptr<MQ>> NewKafkaClient(const KafkaConfig& config);

}  // namespace mq

#endif  // SDK_MQ_KAFKA_KAFKA_CLIENT_H_
