#include "sdk/mq/kafka/internal/topic_filter.h"

#include <re2/re2.h>

namespace mq::internal {

// RE2 rather than std::regex: libstdc++'s matcher recurses once per
// character for patterns such as ".*" and overflows the stack on keys of a
// few hundred kilobytes; RE2 never backtracks and never recurses on the
// input, and reports a bad expression as a value, not an exception.

std::string FilterExpression(std::string_view filter) {
  std::string plus;
  plus.reserve(filter.size() + 8);
  for (char c : filter) {
    if (c == '+') {
      plus += "[^/]+";
    } else {
      plus += c;
    }
  }
  std::string out = "^";
  for (char c : plus) {
    if (c == '#') {
      out += ".*";
    } else {
      out += c;
    }
  }
  out += '$';
  return out;
}

TopicFilter::TopicFilter(std::string_view filter) {
  RE2::Options options;
  options.set_log_errors(false);  // an invalid filter is an answer, not a log line
  expression_ = std::make_unique<RE2>(FilterExpression(filter), options);
}

TopicFilter::~TopicFilter() = default;

bool TopicFilter::valid() const { return expression_->ok(); }

bool TopicFilter::Matches(std::string_view topic) const {
  if (!expression_->ok()) return false;
  return RE2::PartialMatch(re2::StringPiece(topic.data(), topic.size()), *expression_);
}

bool mqttMatch(std::string_view filter, std::string_view topic) { return TopicFilter(filter).Matches(topic); }

}  // namespace mq::internal
