#include "sdk/mq/mq.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace mq {
namespace {

// A loopback port on which nothing listens (bound, then released).
int unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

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
  const int port = unusedPort();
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

TEST(NewMQTest, BackendsNotBuiltInReportSo) {
  for (const char* type : {"rabbit", "RABBIT", "kafka", "Kafka"}) {
    SCOPED_TRACE(type);
    Config config;
    config.Type = type;
    auto queue = NewMQ(config);
    ASSERT_FALSE(queue.ok());
    EXPECT_NE(queue.error().message().find("not available in this build"), std::string::npos)
        << queue.error().message();
  }
}

}  // namespace
}  // namespace mq
