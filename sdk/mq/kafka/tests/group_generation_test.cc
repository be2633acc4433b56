#include "sdk/mq/kafka/internal/group_generation.h"

#include <gtest/gtest.h>

namespace mq::internal {
namespace {

// Pins the layout of librdkafka's serialised group metadata to the library
// this build links: a library that lays it out otherwise fails here, and
// the backend then logs kNoGeneration rather than a wrong number.
TEST(GroupGenerationTest, ReadsTheGenerationOfTheLinkedLibrary) {
  struct Case {
    const char* group;
    int32_t generation;
    const char* member;
  };
  const Case kCases[] = {{"g", 1, "m"}, {"grp", 0x01020304, "rdkafka-1b2c"}, {"", 7, ""}, {"g", -1, "m"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.group);
    rd_kafka_consumer_group_metadata_t* m =
        rd_kafka_consumer_group_metadata_new_with_genid(c.group, c.generation, c.member, nullptr);
    EXPECT_EQ(GroupGeneration(m, c.group, c.member), c.generation);
    rd_kafka_consumer_group_metadata_destroy(m);
  }
}

TEST(GroupGenerationTest, AnythingUnexpectedIsNoGeneration) {
  rd_kafka_consumer_group_metadata_t* m = rd_kafka_consumer_group_metadata_new_with_genid("g", 5, "m", nullptr);
  EXPECT_EQ(GroupGeneration(m, "g", "other"), kNoGeneration);
  EXPECT_EQ(GroupGeneration(m, "h", "m"), kNoGeneration);
  EXPECT_EQ(GroupGeneration(nullptr, "g", "m"), kNoGeneration);
  rd_kafka_consumer_group_metadata_destroy(m);
}

}  // namespace
}  // namespace mq::internal
