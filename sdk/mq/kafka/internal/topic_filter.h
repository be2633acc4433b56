#ifndef SDK_MQ_KAFKA_INTERNAL_TOPIC_FILTER_H_
#define SDK_MQ_KAFKA_INTERNAL_TOPIC_FILTER_H_

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}  // namespace re2

namespace mq::internal {

// The regular expression a subscription's filter stands for: every "+"
// becomes "[^/]+", then every "#" becomes ".*", anchored with "^" and "$".
// Every other character keeps its meaning in a regular expression (a "."
// matches any character).
std::string FilterExpression(std::string_view filter);

// A subscription filter over full topics (Kafka topic, "/", message key),
// compiled once. A filter that does not form a valid expression matches
// nothing. Matching takes time linear in the topic's length and a bounded
// stack, whatever the filter and however long the key: keys come from the
// broker and may be large. Immutable; thread-safe.
class TopicFilter {
 public:
  explicit TopicFilter(std::string_view filter);
  ~TopicFilter();
  TopicFilter(const TopicFilter&) = delete;
  TopicFilter& operator=(const TopicFilter&) = delete;

  bool valid() const;
  bool Matches(std::string_view topic) const;

 private:
  std::unique_ptr<re2::RE2> expression_;
};

// mqttMatch: whether `topic` matches `filter`, compiling the filter anew.
bool mqttMatch(std::string_view filter, std::string_view topic);

}  // namespace mq::internal

#endif  // SDK_MQ_KAFKA_INTERNAL_TOPIC_FILTER_H_
