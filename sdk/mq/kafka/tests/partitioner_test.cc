#include "sdk/mq/kafka/internal/partitioner.h"

#include <string>

#include <gtest/gtest.h>

namespace mq::internal {
namespace {

TEST(PartitionerTest, HashesMatchPublishedVectors) {
  struct Case {
    const char* data;
    uint32_t fnv1a;
    uint32_t crc32;
  };
  // FNV-1a from the algorithm's published test vectors, CRC-32 from the
  // IEEE check value ("123456789") and well-known strings.
  const Case kCases[] = {
      {"", 0x811c9dc5u, 0x00000000u},
      {"a", 0xe40c292cu, 0xe8b7be43u},
      {"foobar", 0xbf9cf968u, 0x9ef61f95u},
      {"123456789", 0xbb86b11cu, 0xcbf43926u},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(Fnv1a32(c.data), c.fnv1a);
    EXPECT_EQ(Crc32(c.data), c.crc32);
  }
}

// Expected partitions worked out from the hashes above by the rules:
//   Hash: |int32(fnv) rem n|, ReferenceHash: (fnv & 0x7fffffff) mod n,
//   CRC32: crc mod n.
// e.g. "foobar", n = 7: int32(0xbf9cf968) = -1080231576, rem 7 = -4 → 4;
// 0x3f9cf968 = 1067251048, mod 7 = 5; 0x9ef61f95 = 2666930069, mod 7 = 6.
TEST(PartitionerTest, KeyPartitionsFollowTheRules) {
  struct Case {
    const char* key;
    int32_t partitions;
    int32_t hash, reference, crc;
  };
  const Case kCases[] = {
      {"", 4, 3, 1, 0},       {"a", 4, 0, 0, 3},     {"a", 7, 6, 3, 4},
      {"foobar", 7, 4, 5, 6}, {"foobar", 3, 0, 2, 2}, {"p/t/d", 4, 1, 3, 2},
      {"data", 4, 3, 1, 3},   {"p/t/x", 7, 1, 1, 6},  {"q/t/x", 3, 2, 2, 0},
      {"x", 1, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.key) + " among " + std::to_string(c.partitions));
    EXPECT_EQ(KeyPartition(Balancer::kHash, c.key, c.partitions), c.hash);
    EXPECT_EQ(KeyPartition(Balancer::kReferenceHash, c.key, c.partitions), c.reference);
    EXPECT_EQ(KeyPartition(Balancer::kCRC32, c.key, c.partitions), c.crc);
  }
}

TEST(PartitionerTest, NamesSelectBalancersAndAnythingElseIsHash) {
  EXPECT_EQ(ParseBalancer("Hash"), Balancer::kHash);
  EXPECT_EQ(ParseBalancer("ReferenceHash"), Balancer::kReferenceHash);
  EXPECT_EQ(ParseBalancer("CRC32Balancer"), Balancer::kCRC32);
  EXPECT_EQ(ParseBalancer("Murmur2Balancer"), Balancer::kRoundRobin);
  for (const char* other : {"", "hash", "crc32balancer", "Murmur2", "random"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(ParseBalancer(other), Balancer::kHash);
  }
}

TEST(PartitionerTest, RoundRobinTakesPartitionsInTurnWhateverTheKey) {
  Partitioner partitioner(Balancer::kRoundRobin);
  const std::string keys[] = {"a", "a", "b", "", "a", "zz", "a"};
  int32_t want = 0;
  for (const std::string& key : keys) {
    EXPECT_EQ(partitioner.partitioner_cb(nullptr, &key, 3, nullptr), want);
    want = (want + 1) % 3;
  }
  // Each partitioner (each topic) counts on its own.
  Partitioner other(Balancer::kRoundRobin);
  EXPECT_EQ(other.partitioner_cb(nullptr, &keys[0], 3, nullptr), 0);
}

TEST(PartitionerTest, CallbackUsesTheKeyAndToleratesNone) {
  Partitioner hash(Balancer::kHash);
  const std::string key = "foobar";
  EXPECT_EQ(hash.partitioner_cb(nullptr, &key, 7, nullptr), 4);
  EXPECT_EQ(hash.partitioner_cb(nullptr, nullptr, 4, nullptr), 3);  // as the empty key
  EXPECT_EQ(hash.partitioner_cb(nullptr, &key, 0, nullptr), RdKafka::Topic::PARTITION_UA);
}

}  // namespace
}  // namespace mq::internal
