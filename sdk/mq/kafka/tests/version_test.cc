/*
 * Checks which version texts ParseKafkaVersion accepts and the exact error it gives for the
 * others.
 */
#include "sdk/mq/kafka/internal/version.h"

#include <string>

#include <gtest/gtest.h>

namespace mq::internal {
namespace {

TEST(KafkaVersionTest, DottedVersionsPass) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Accepted texts carry four numbers when the first is 0 and three otherwise.
  const Case kCases[] = {
      {"", "0.10.2.0"},          {"0.10.2.0", "0.10.2.0"}, {"0.8.2.2", "0.8.2.2"},
      {"0.11.0.2", "0.11.0.2"},  {"1.0.0", "1.0.0"},       {"2.8.1", "2.8.1"},
      {"3.4.0", "3.4.0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto v = ParseKafkaVersion(c.text);
    // ASSERT leaves the whole test on failure, since *v below needs a value.
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(*v, c.want);
  }
}

TEST(KafkaVersionTest, OtherTextFails) {
  for (const char* text : {"abc", "2", "2.8", "2.8.1.0", "0.10.2", "0.10.2.0.1", "2..1", ".2.8.1", "2.8.1.",
                           "v2.8.1", "2.8.-1", "2.8.1 ", "12345.0.0"}) {
    SCOPED_TRACE(text);
    auto v = ParseKafkaVersion(text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(),
              std::string("invalid version `") + text + "`: want dotted numbers such as 2.8.1 or 0.10.2.0");
  }
}

}  // namespace
}  // namespace mq::internal
