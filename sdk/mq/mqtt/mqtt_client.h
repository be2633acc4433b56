#ifndef SDK_MQ_MQTT_MQTT_CLIENT_H_
#define SDK_MQ_MQTT_MQTT_CLIENT_H_

// The MQTT 3.1.1 backend of MQ.
//
// Connection: plain TCP to "tcp://Host:Port", no client identifier (the
// broker assigns one), clean session, Username/Password when set, keep-alive
// 60 s, connect time-out 20 s, protocol level 4 only, no will. The KeepAlive,
// ConnectTimeout and ProtocolVersion fields of the configuration are accepted
// and not consulted. A lost connection is re-established automatically,
// waiting 1 s before the first attempt and doubling up to 10 minutes;
// subscriptions are not resumed, so owners subscribe again from their
// Connect callback. A failed first connection is not retried.
//
// Publishing: QoS 0, not retained. While connected, Publish returns once the
// message is written to the connection. While the client is re-establishing a
// lost connection, Publish hands the message to a bounded in-memory buffer
// (MaxBufferedMessages entries) and returns; the buffer is sent, in order,
// right after the next connection. When the buffer is full Publish fails with
// kBufferFullError. Buffered messages are lost only if the queue is closed
// before the connection comes back.

#include <cstdint>
#include <string_view>

#include "sdk/config/mq_config.h"
#include "sdk/errors/result.h"
#include "sdk/mq/mq.h"

namespace mq {

// Default for MQTTConfig::MaxBufferedMessages (key mq.mqtt.maxBufferedMessages),
// also used when the field is 0. A point message is a few hundred bytes to a
// few kilobytes and the client holds about two copies of each buffered
// message, so this bounds the buffer to a few tens of megabytes.
inline constexpr uint64_t kDefaultMaxBufferedMessages = 10000;

// Publish while reconnecting with the reconnect buffer full.
inline constexpr std::string_view kBufferFullError = "MQTT 重连缓冲区已满";

// Connects to the broker and returns the backend with its clean-up function,
// or the connection error (after at most the 20 s connect time-out) and no
// backend. The clean-up disconnects, giving work in progress 250 ms.
errors::Result<Queue> NewMQTTClient(const MQTTConfig& config);

}  // namespace mq

#endif  // SDK_MQ_MQTT_MQTT_CLIENT_H_
