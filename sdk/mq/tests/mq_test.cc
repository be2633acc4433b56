#include "sdk/mq/mq.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/ports.h"

namespace mq {
namespace {

TEST(NewMQTest, UnknownTypeFails) {
  for (const char* type : {"amqp", "", "mqtt5", " MQTT"}) {
    SCOPED_TRACE(type);
    Config config;
    config.Type = type;
    auto queue = NewMQ(config);
    ASSERT_FALSE(queue.ok());
    EXPECT_EQ(queue.error().message(), "未知mq类型");
  }
}

TEST(NewMQTest, TypeIsFoldedToUpperCaseAndSelectsMQTT) {
  // Nothing listens, so selecting the MQTT backend shows as its connection
  // error rather than the unknown-type error.
  test_support::ClosedPort closed;
  const int port = closed.port();
  for (const char* type : {"mqtt", "Mqtt", "MQTT"}) {
    SCOPED_TRACE(type);
    Config config;
    config.Type = type;
    config.MQTT.Host = "127.0.0.1";
    config.MQTT.Port = port;
    auto queue = NewMQ(config);
    ASSERT_FALSE(queue.ok());
    EXPECT_NE(queue.error().message(), "未知mq类型");
    EXPECT_NE(queue.error().message().find("MQTT error"), std::string::npos)
        << queue.error().message();
  }
}

TEST(NewMQTest, TypeIsFoldedToUpperCaseAndSelectsRabbit) {
  // Nothing listens, so selecting the RabbitMQ backend shows as its
  // connection error.
  test_support::ClosedPort closed;
  for (const char* type : {"rabbit", "Rabbit", "RABBIT"}) {
    SCOPED_TRACE(type);
    Config config;
    config.Type = type;
    config.Rabbit.Host = "127.0.0.1";
    config.Rabbit.Port = closed.port();
    auto queue = NewMQ(config);
    ASSERT_FALSE(queue.ok());
    EXPECT_EQ(queue.error().message().rfind("创建AMQP客户端错误: ", 0), 0u) << queue.error().message();
  }
}

TEST(NewMQTest, TypeIsFoldedToUpperCaseAndSelectsKafka) {
  // Without brokers the Kafka backend refuses with its own error.
  for (const char* type : {"kafka", "Kafka", "KAFKA"}) {
    SCOPED_TRACE(type);
    Config config;
    config.Type = type;
    config.Kafka.Brokers.clear();
    auto queue = NewMQ(config);
    ASSERT_FALSE(queue.ok());
    EXPECT_EQ(queue.error().message(), "kafka地址为空");
  }
}

}  // namespace
}  // namespace mq
