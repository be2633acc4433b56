#ifndef SDK_MQ_KAFKA_TESTS_TEST_CLUSTER_H_
#define SDK_MQ_KAFKA_TESTS_TEST_CLUSTER_H_

// What the Kafka tests use besides the backend: the test cluster's address
// and a client of their own that reads and writes topics from outside the
// backend.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <librdkafka/rdkafkacpp.h>

#include "sdk/config/mq_config.h"
#include "sdk/errors/result.h"

namespace mq::kafkatest {

// The test cluster started by the test script (DRIVER_TEST_KAFKA_BROKERS,
// "host:port,..."), as a configuration with a group of this process's own;
// nothing when the variable is not set.
std::optional<KafkaConfig> SharedCluster();

// A text unique to this process and call, for topics and groups.
std::string UniqueName(const std::string& prefix);

struct Record {
  int32_t partition;
  int64_t offset;
  std::string key;
  std::string value;
};

// Reads and writes the cluster directly, not through the backend. Every
// call waits at most `bound`. Thread-compatible.
class Peer {
 public:
  static errors::Result<std::unique_ptr<Peer>> Connect(const std::string& brokers);
  ~Peer();

  // Partitions of `topic` (creating it, with the cluster's default count).
  errors::Result<int32_t> Partitions(const std::string& topic, std::chrono::seconds bound);
  // Every message of `topic` from the start, until `count` arrived.
  errors::Result<std::vector<Record>> Read(const std::string& topic, size_t count, std::chrono::seconds bound);
  // The first message of `topic`, read from the start, that satisfies
  // `match`.
  errors::Result<Record> Find(const std::string& topic, const std::function<bool(const Record&)>& match,
                              std::chrono::seconds bound);
  // The next offset of each partition (its high watermark).
  errors::Result<std::vector<int64_t>> EndOffsets(const std::string& topic, int32_t partitions,
                                                  std::chrono::seconds bound);
  // The offsets `group` has committed for each partition; negative where
  // it committed none.
  errors::Result<std::vector<int64_t>> Committed(const std::string& group, const std::string& topic,
                                                 int32_t partitions, std::chrono::seconds bound);
  // Produces one message to an explicit partition and waits for its
  // acknowledgement.
  errors::Error ProduceTo(const std::string& topic, int32_t partition, const std::string& key,
                          const std::string& value, std::chrono::seconds bound);

 private:
  explicit Peer(std::string brokers) : brokers_(std::move(brokers)) {}
  std::string brokers_;
  std::unique_ptr<RdKafka::Producer> producer_;
};

}  // namespace mq::kafkatest

#endif  // SDK_MQ_KAFKA_TESTS_TEST_CLUSTER_H_
