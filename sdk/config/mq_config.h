#ifndef SDK_CONFIG_MQ_CONFIG_H_
#define SDK_CONFIG_MQ_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mq {

struct MQTTConfig {
  std::string Host = "mqtt";
  int64_t Port = 1883;
  std::string Username = "admin";
  std::string Password = "tondra";  // a setting: operators replace it
  uint64_t KeepAlive = 60;        // accepted; the connection always uses 60 s
  uint64_t ConnectTimeout = 20;   // accepted; the connection always uses 20 s
  uint64_t ProtocolVersion = 4;   // accepted; the connection always uses level 4
  // Messages held for the broker (QoS 0: published while the client
  // reconnects; QoS 1: not yet acknowledged); Publish fails once it is full.
  // A point message is a few hundred bytes to a few kilobytes and the
  // client holds about two copies of each buffered message, so the default
  // bounds the buffer to a few tens of megabytes.
  uint64_t MaxBufferedMessages = 10000;
  // QoS level of every publication: 0 (at most once) or 1 (at least once,
  // Publish returns once the broker has acknowledged the message). The
  // loader accepts no other value.
  uint64_t Qos = 0;
};

struct RabbitMQConfig {
  std::string Host = "rabbitmq";
  int64_t Port = 5672;
  std::string Username = "admin";
  std::string Password = "tondra";  // a setting: operators replace it
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  // Publisher confirms (key mq.rabbit.confirm, default false): a publish
  // completes when the broker has taken the message (basic.ack) rather
  // than when it is written to the connection.
  bool Confirm = false;
};

struct KafkaConfig {
  std::vector<std::string> Brokers = {"kafka:9092"};
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  int64_t MaxOpenRequests = 0;
  std::string Balancer;
  std::optional<int32_t> Partition;
  std::optional<bool> AutoCommit;
};

// The `mq` section of the process configuration. Each field starts at its
// default, which the loader keeps for a key no source gives.
struct Config {
  std::string Type = "mqtt";  // mqtt, rabbit or kafka, any letter case
  // Bound on one publish: its outcome is known by then (or within the
  // backends' own 30 s limit when that is shorter), else it fails.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(60);
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
};

}  // namespace mq

#endif  // SDK_CONFIG_MQ_CONFIG_H_
