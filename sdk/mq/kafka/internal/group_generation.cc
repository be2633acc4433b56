/*
 * Serialises the group metadata to bytes and reads the generation out of them, giving it back only
 * when the tag and both ids match.
 */
#include "sdk/mq/kafka/internal/group_generation.h"

#include <cstring>
#include <string>

namespace mq::internal {

int32_t GroupGeneration(const rd_kafka_consumer_group_metadata_t* metadata, std::string_view groupId,
                        std::string_view memberId) {
  if (metadata == nullptr) return kNoGeneration;
  void* buffer = nullptr;
  size_t size = 0;
  if (rd_kafka_error_t* error = rd_kafka_consumer_group_metadata_write(metadata, &buffer, &size)) {
    rd_kafka_error_destroy(error);
    return kNoGeneration;
  }
  const std::string bytes(static_cast<const char*>(buffer), size);
  rd_kafka_mem_free(nullptr, buffer);

  constexpr std::string_view kTag = "CGMDv2:";
  int32_t generation = kNoGeneration;
  // At least 7 + 4 = 11 bytes, which keeps the copy and the later compare's start offset in range.
  if (bytes.size() < kTag.size() + sizeof generation || bytes.compare(0, kTag.size(), kTag) != 0) {
    return kNoGeneration;
  }
  std::memcpy(&generation, bytes.data() + kTag.size(), sizeof generation);
  // The NULs end each id, so group "g1" fails against a stored "g10".
  const std::string expected =
      std::string(groupId) + '\0' + std::string(memberId) + '\0';
  if (bytes.compare(kTag.size() + sizeof generation, expected.size(), expected) != 0) return kNoGeneration;
  return generation;
}

}  // namespace mq::internal
