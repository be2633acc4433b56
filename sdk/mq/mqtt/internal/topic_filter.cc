#include "sdk/mq/mqtt/internal/topic_filter.h"

namespace mq::internal {
namespace {

// Cuts the next level off `rest`; sets `last` when no separator follows.
std::string_view NextLevel(std::string_view& rest, bool& last) {
  size_t at = rest.find('/');
  std::string_view level = rest.substr(0, at);
  last = at == std::string_view::npos;
  rest = last ? std::string_view() : rest.substr(at + 1);
  return level;
}

}  // namespace

bool TopicMatchesFilter(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic.front() == '$' && !filter.empty() &&
      (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  bool topicDone = false;
  while (true) {
    bool filterLast = false;
    std::string_view f = NextLevel(filter, filterLast);
    if (f == "#") return filterLast;
    if (topicDone) return false;
    bool topicLast = false;
    std::string_view t = NextLevel(topic, topicLast);
    if (f != "+" && f != t) return false;
    if (filterLast) return topicLast;
    // With the topic used up, only a following "#" can still match: "a/#"
    // matches "a".
    topicDone = topicLast;
  }
}

}  // namespace mq::internal
