#include "sdk/mq/topic.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mq {
namespace {

TEST(JoinTopicTest, JoinsWithTheBackendSeparator) {
  const std::vector<std::string> parts = {"data", "p1", "t1", "d1"};
  EXPECT_EQ(JoinTopic(parts, kMQTTSeparator), "data/p1/t1/d1");
  EXPECT_EQ(JoinTopic(parts, kKafkaSeparator), "data/p1/t1/d1");
  EXPECT_EQ(JoinTopic(parts, kRabbitSeparator), "data.p1.t1.d1");
  EXPECT_EQ(JoinTopic({"a", "+", "#"}, kMQTTSeparator), "a/+/#");
  EXPECT_EQ(JoinTopic({"only"}, kMQTTSeparator), "only");
  EXPECT_EQ(JoinTopic({}, kMQTTSeparator), "");
  EXPECT_EQ(JoinTopic({"a", "", "b"}, kMQTTSeparator), "a//b");
}

TEST(SplitTopicTest, SplitNLimitsTheParts) {
  struct Case {
    std::string topic;
    std::string sep;
    int splitN;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"d/p/t/x", "/", 2, {"d", "p/t/x"}},
      {"d/p/t/x", "/", 1, {"d/p/t/x"}},
      {"d/p/t/x", "/", 4, {"d", "p", "t", "x"}},
      {"d/p/t/x", "/", 9, {"d", "p", "t", "x"}},
      {"d/p/t/x", "/", 0, {}},
      {"d/p/t/x", "/", -1, {"d", "p", "t", "x"}},
      {"d/p/t/x", "/", -7, {"d", "p", "t", "x"}},
      {"data.p.t", ".", 2, {"data", "p.t"}},
      {"data.p.t", ".", -1, {"data", "p", "t"}},
      {"", "/", -1, {""}},
      {"", "/", 0, {}},
      {"a//b/", "/", -1, {"a", "", "b", ""}},
      {"/a", "/", 2, {"", "a"}},
      {"noseparator", "/", 3, {"noseparator"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.topic + " splitN=" + std::to_string(c.splitN));
    EXPECT_EQ(SplitTopic(c.topic, c.sep, c.splitN), c.want);
  }
}

}  // namespace
}  // namespace mq
