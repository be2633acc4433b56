#ifndef SDK_MQ_MQTT_INTERNAL_TOPIC_FILTER_H_
#define SDK_MQ_MQTT_INTERNAL_TOPIC_FILTER_H_

#include <string_view>

namespace mq::internal {

// True when an MQTT topic filter matches a topic name: "+" matches exactly
// one level, a trailing "#" matches the parent level and everything below
// it, every other level must be equal. Topics starting with "$" are not
// matched by a filter starting with a wildcard.
bool TopicMatchesFilter(std::string_view filter, std::string_view topic);

}  // namespace mq::internal

#endif  // SDK_MQ_MQTT_INTERNAL_TOPIC_FILTER_H_
