#include "sdk/mq/topic.h"

#include <cassert>

namespace mq {

std::string JoinTopic(const std::vector<std::string>& topicParams, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < topicParams.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(topicParams[i]);
  }
  return out;
}

std::vector<std::string> SplitTopic(std::string_view topic, std::string_view sep, int splitN) {
  assert(!sep.empty());
  std::vector<std::string> parts;
  if (splitN == 0) return parts;
  size_t start = 0;
  while (splitN < 0 || static_cast<int>(parts.size()) < splitN - 1) {
    size_t at = topic.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(topic.substr(start, at - start));
    start = at + sep.size();
  }
  parts.emplace_back(topic.substr(start));
  return parts;
}

}  // namespace mq
