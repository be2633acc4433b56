#ifndef SDK_MQ_KAFKA_INTERNAL_GROUP_GENERATION_H_
#define SDK_MQ_KAFKA_INTERNAL_GROUP_GENERATION_H_

#include <cstdint>
#include <string_view>

#include <librdkafka/rdkafka.h>

namespace mq::internal {

// Kafka's "no generation".
inline constexpr int32_t kNoGeneration = -1;

// The generation id held in consumer group metadata of `groupId` and
// `memberId`, or kNoGeneration.
//
// librdkafka keeps the generation id to itself: the only way out is its
// serialised group metadata, whose layout the library calls private. The
// layout of the installed version (a "CGMDv2:" tag, the generation id in
// host order, then the group id and member id, each NUL-terminated) is
// checked field by field against what the caller knows, and anything else
// gives kNoGeneration rather than a wrong number; a unit test pins the
// layout to the library the build links.
int32_t GroupGeneration(const rd_kafka_consumer_group_metadata_t* metadata, std::string_view groupId,
                        std::string_view memberId);

}  // namespace mq::internal

#endif  // SDK_MQ_KAFKA_INTERNAL_GROUP_GENERATION_H_
