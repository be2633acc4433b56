/*
 * Checks TopicMatchesFilter against a table of filter and topic pairs with the expected answers,
 * covering both wildcards, empty levels and topics that begin with a dollar sign.
 */
#include "sdk/mq/mqtt/internal/topic_filter.h"

#include <string>

#include <gtest/gtest.h>

namespace mq::internal {
namespace {

TEST(TopicMatchesFilterTest, Wildcards) {
  struct Case {
    std::string filter;
    std::string topic;
    bool want;
  };
  // An empty level still counts as one, so "a/+" matches "a/" but not "a", while "a/#" also
  // matches its parent "a".
  const Case kCases[] = {
      {"a/b/c", "a/b/c", true},
      {"a/b/c", "a/b", false},
      {"a/b", "a/b/c", false},
      {"a/+/c", "a/x/c", true},
      {"a/+/c", "a/x/y/c", false},
      {"a/+", "a", false},
      {"a/+", "a/", true},
      {"+/+", "/x", true},
      {"a/#", "a", true},
      {"a/#", "a/b/c", true},
      {"a/#", "ab", false},
      {"#", "a/b", true},
      {"#", "", true},
      {"d/+/t/#", "d/p/t/x", true},
      {"d/+/t/#", "d/p/u/x", false},
      {"+/b", "$SYS/b", false},
      {"#", "$SYS/broker", false},
      {"$SYS/#", "$SYS/broker", true},
      {"", "", true},
      {"a//b", "a//b", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.filter + " ~ " + c.topic);
    EXPECT_EQ(TopicMatchesFilter(c.filter, c.topic), c.want);
  }
}

}  // namespace
}  // namespace mq::internal
