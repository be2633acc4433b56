#ifndef SDK_CONFIG_MQ_CONFIG_H_
#define SDK_CONFIG_MQ_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mq {

struct MQTTConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  uint64_t KeepAlive = 0;        // accepted; the connection always uses 60 s
  uint64_t ConnectTimeout = 0;   // accepted; the connection always uses 20 s
  uint64_t ProtocolVersion = 0;  // accepted; the connection always uses level 4
  // Messages held for the broker (QoS 0: published while the client
  // reconnects; QoS 1: not yet acknowledged); Publish fails once it is full.
  uint64_t MaxBufferedMessages = 0;
  // QoS level of every publication: 0 (at most once) or 1 (at least once,
  // Publish returns once the broker has acknowledged the message). The
  // loader accepts no other value.
  uint64_t Qos = 0;
};

struct RabbitMQConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  // Publisher confirms (key mq.rabbit.confirm, default false): a publish
  // completes when the broker has taken the message (basic.ack) rather
  // than when it is written to the connection.
  bool Confirm = false;
};

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  int64_t MaxOpenRequests = 0;
  std::string Balancer;
  std::optional<int32_t> Partition;
  std::optional<bool> AutoCommit;
};

// The `mq` section of the process configuration. Defaults live in the
// loader's key table (sdk/config/config.cc).
struct Config {
  std::string Type;
  std::chrono::nanoseconds Timeout{0};
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
};

}  // namespace mq

#endif  // SDK_CONFIG_MQ_CONFIG_H_
