/*
 * Uppercases a copy of the configured type, so "kafka" selects KAFKA, and passes that backend its
 * own section of the configuration.
 */
#include "sdk/mq/mq.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "sdk/mq/kafka/kafka_client.h"
#include "sdk/mq/mqtt/mqtt_client.h"
#include "sdk/mq/rabbit/rabbit_client.h"

namespace mq {

errors::Result<std::unique_ptr<MQ>> NewMQ(const Config& config) {
  std::string type = config.Type;
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (type == "MQTT") return NewMQTTClient(config.MQTT);
  if (type == "RABBIT") return NewRabbitClient(config.Rabbit);
  if (type == "KAFKA") return NewKafkaClient(config.Kafka);
  return errors::New(std::string(kUnknownTypeError));
}

}  // namespace mq
