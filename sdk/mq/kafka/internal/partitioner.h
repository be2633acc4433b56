#ifndef SDK_MQ_KAFKA_INTERNAL_PARTITIONER_H_
#define SDK_MQ_KAFKA_INTERNAL_PARTITIONER_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <librdkafka/rdkafkacpp.h>

namespace mq::internal {

// The partitioners KafkaConfig::Balancer selects. Every message has a key
// (see the backend), so each one decides from the key bytes alone, except
// the round robin, which ignores the key.
enum class Balancer {
  kHash,           // "Hash" and any unknown name
  kReferenceHash,  // "ReferenceHash"
  kCRC32,          // "CRC32Balancer"
  kRoundRobin,     // "Murmur2Balancer": partitions 0, 1, ..., n-1 in turn
};

// The partitioner a Balancer name selects; names compare exactly.
Balancer ParseBalancer(std::string_view name);

// 32-bit FNV-1a of `data`.
uint32_t Fnv1a32(std::string_view data);

// CRC-32 (IEEE 802.3, the one of zlib and Ethernet) of `data`.
uint32_t Crc32(std::string_view data);

// The partition of `key` among `partitions` (> 0) for the key-based
// balancers:
//   kHash:          FNV-1a as a signed 32-bit integer, remainder by n, absolute value
//   kReferenceHash: FNV-1a with the sign bit cleared, remainder by n
//   kCRC32:         CRC-32 as unsigned, remainder by n
// kRoundRobin has state: see Partitioner.
int32_t KeyPartition(Balancer balancer, std::string_view key, int32_t partitions);

// The partitioner of one topic, handed to librdkafka through that topic's
// configuration. The library calls it from the producing thread or from its
// own threads, possibly at once; the round robin's counter is atomic, and
// counts per topic from partition 0. Must outlive the topic handle it is
// given to. Thread-safe.
class Partitioner final : public RdKafka::PartitionerCb {
 public:
  explicit Partitioner(Balancer balancer) : balancer_(balancer) {}

  int32_t partitioner_cb(const RdKafka::Topic* topic, const std::string* key, int32_t partitionCount,
                         void* msgOpaque) override;

 private:
  const Balancer balancer_;
  std::atomic<uint64_t> next_{0};  // the round robin's next message
};

}  // namespace mq::internal

#endif  // SDK_MQ_KAFKA_INTERNAL_PARTITIONER_H_
