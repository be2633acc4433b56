#ifndef SDK_MQ_TOPIC_H_
#define SDK_MQ_TOPIC_H_

// Topics travel through the system as lists of parts (for example "data",
// project, table, device); each backend joins them with its separator and
// splits received topics back at the same separator.

#include <string>
#include <string_view>
#include <vector>

namespace mq {

// Separators of the backends: MQTT and Kafka use "/", RabbitMQ ".".
inline constexpr std::string_view kMQTTSeparator = "/";
inline constexpr std::string_view kKafkaSeparator = "/";
inline constexpr std::string_view kRabbitSeparator = ".";

// The parts joined with `sep`; no parts give the empty text.
std::string JoinTopic(const std::vector<std::string>& topicParams, std::string_view sep);

// `topic` split at `sep` (which must not be empty):
//   splitN > 0: at most splitN parts, the last one holding the unsplit rest;
//   splitN = 0: no parts;
//   splitN < 0: every part.
// An empty topic is one empty part (when splitN is not 0).
std::vector<std::string> SplitTopic(std::string_view topic, std::string_view sep, int splitN);

}  // namespace mq

#endif  // SDK_MQ_TOPIC_H_
