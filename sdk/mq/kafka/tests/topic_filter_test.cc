/*
 * Pins how a topic filter becomes an anchored regular expression and what that expression then
 * matches. The first test fixes the text FilterExpression builds, the table runs filter and topic
 * pairs through mqttMatch, and the last two use TopicFilter directly for invalid patterns and very
 * long topics. Other regular expression syntax in a filter stays active, so a dot or a group keeps
 * its special meaning.
 */
#include "sdk/mq/kafka/internal/topic_filter.h"

#include <string>

#include <gtest/gtest.h>

namespace mq::internal {
namespace {

TEST(TopicFilterTest, ExpressionReplacesPlusThenHashAndAnchors) {
  EXPECT_EQ(FilterExpression("data/p/+/#"), "^data/p/[^/]+/.*$");
  EXPECT_EQ(FilterExpression("+"), "^[^/]+$");
  EXPECT_EQ(FilterExpression(""), "^$");
  EXPECT_EQ(FilterExpression("a.b"), "^a.b$");
}

TEST(TopicFilterTest, MatchTable) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  };
  // "data/p/+/#" becomes "^data/p/[^/]+/.*$", which demands a slash after the third level:
  // "data/p/t/" matches but "data/p/t" does not, whereas "#" in standard MQTT matches the parent
  // level too.
  const Case kCases[] = {
      {"data/p/+/#", "data/p/t/x", true},
      {"data/p/+/#", "data/q/t/x", false},
      {"data/p/+/#", "data/p/t/", true},    // "#" may be empty
      {"data/p/+/#", "data/p//x", false},   // "+" is at least one character
      {"data/p/+/#", "data/p/t", false},
      {"data/+", "data/a/b", false},        // "+" stays within one level
      {"data/#", "data/a/b/c", true},
      {"#", "", true},
      {"data/p", "data/p", true},
      {"data/p", "data/p/x", false},        // anchored at the end
      {"data/p", "xdata/p", false},         // and at the start
      {"a.c/k", "abc/k", true},             // "." keeps its meaning
      {"a.c/k", "a/c/k", true},
      {"d/(x|y)", "d/y", true},
      {"d/x|y", "d/x", true},               // "^d/x|y$": either alternative
      {"d/x|y", "zzy", true},
      {"d/[0-9]+", "d/42", true},           // "+" is replaced even after a class:
      {"d/[0-9]+", "d/4a", true},           // "^d/[0-9][^/]+$"
      {"d/[0-9]+", "d/4", false},
      {"d/(unclosed", "d/(unclosed", false},  // invalid: matches nothing
      {"d/[", "d/[", false},
      {"d/x{2,1}", "d/xx", false},
      {"d/\\", "d/\\", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.filter) + " ~ " + c.topic);
    EXPECT_EQ(mqttMatch(c.filter, c.topic), c.match);
  }
}

TEST(TopicFilterTest, InvalidFiltersAreReportedAndMatchNothing) {
  for (const char* filter : {"(", "[", "a)", "d/**", "d/(?<x"}) {
    SCOPED_TRACE(filter);
    TopicFilter f(filter);
    EXPECT_FALSE(f.valid());
    // An invalid filter must not match even its own text.
    EXPECT_FALSE(f.Matches(filter));
    EXPECT_FALSE(f.Matches(""));
  }
  EXPECT_TRUE(TopicFilter("data/#").valid());
}

TEST(TopicFilterTest, LongKeysMatchWithoutExhaustingTheStack) {
  // At 1,048,576 characters, a matcher that recursed once per character could overflow the stack;
  // the last check repeats a group over the same length.
  const std::string key(1 << 20, 'k');
  TopicFilter f("data/p/+/#");
  EXPECT_TRUE(f.Matches("data/p/t/" + key));
  EXPECT_FALSE(f.Matches("data/q/t/" + key));
  EXPECT_TRUE(TopicFilter("data/(k|j)*").Matches("data/" + key));
}

}  // namespace
}  // namespace mq::internal
