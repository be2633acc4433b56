#include "sdk/mq/kafka/internal/partitioner.h"

#include <zlib.h>

#include <cstdlib>

namespace mq::internal {

Balancer ParseBalancer(std::string_view name) {
  if (name == "ReferenceHash") return Balancer::kReferenceHash;
  if (name == "CRC32Balancer") return Balancer::kCRC32;
  if (name == "Murmur2Balancer") return Balancer::kRoundRobin;
  return Balancer::kHash;
}

uint32_t Fnv1a32(std::string_view data) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

uint32_t Crc32(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes the length as uInt: long keys go in slices.
  while (!data.empty()) {
    const size_t n = data.size() < (1u << 30) ? data.size() : (1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

int32_t KeyPartition(Balancer balancer, std::string_view key, int32_t partitions) {
  if (partitions <= 0) return 0;
  switch (balancer) {
    case Balancer::kReferenceHash:
      return static_cast<int32_t>(Fnv1a32(key) & 0x7fffffffu) % partitions;
    case Balancer::kCRC32:
      return static_cast<int32_t>(Crc32(key) % static_cast<uint32_t>(partitions));
    case Balancer::kRoundRobin:  // has no key rule; Partitioner counts
    case Balancer::kHash:
      break;
  }
  // The remainder of a negative hash is negative or zero, never below -n+1,
  // so its absolute value is a partition.
  return std::abs(static_cast<int32_t>(Fnv1a32(key)) % partitions);
}

int32_t Partitioner::partitioner_cb(const RdKafka::Topic*, const std::string* key, int32_t partitionCount,
                                    void*) {
  if (partitionCount <= 0) return RdKafka::Topic::PARTITION_UA;
  if (balancer_ == Balancer::kRoundRobin) {
    return static_cast<int32_t>(next_.fetch_add(1, std::memory_order_relaxed) %
                                static_cast<uint64_t>(partitionCount));
  }
  return KeyPartition(balancer_, key != nullptr ? std::string_view(*key) : std::string_view(), partitionCount);
}

}  // namespace mq::internal
