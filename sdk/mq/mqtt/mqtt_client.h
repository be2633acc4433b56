#ifndef SDK_MQ_MQTT_MQTT_CLIENT_H_
#define SDK_MQ_MQTT_MQTT_CLIENT_H_

// The MQTT 3.1.1 backend of MQ, on libmosquitto.
//
// Connection: plain TCP to Host:Port, no client identifier (the broker
// assigns one), clean session, Username/Password when set, keep-alive 60 s,
// protocol level 4 only, no will. A connection attempt that is not
// acknowledged within 20 s is abandoned. The KeepAlive, ConnectTimeout and
// ProtocolVersion fields of the configuration are accepted and not consulted.
// A lost connection is re-established automatically, waiting 1 s before the
// first attempt and doubling up to 10 minutes; subscriptions are not resumed,
// so owners subscribe again from their Connect callback. A failed first
// connection is not retried. Each failed reconnection attempt is logged at
// WARN, "MQTT 重连被拒绝: 返回码 <code> (<reason>)" when the broker refused
// it (the CONNACK return code: 4 bad user name or password, 5 not
// authorised), "MQTT 重连失败: <cause>" otherwise; at most one line of each
// per 10 s, the next one counting the attempts held back.
//
// A stalled broker (one that keeps the TCP connection open but answers
// nothing) is noticed within about 20 s: after 10 s without hearing from the
// broker the client asks it for an answer (an UNSUBSCRIBE of a filter nobody
// uses), and when something it owes (that answer or a QoS 1 acknowledgement)
// is 10 s late the client drops the connection and reconnects as after any
// loss. The 60 s keep-alive stays the broker's view of this client.
//
// Publishing, not retained, at MQTTConfig::Qos. PublishAsync hands the
// message to the client and returns; its done reports the outcome. Publish
// is PublishAsync followed by a wait for that outcome.
//  - QoS 0 (at most once): while connected, a publish completes once the
//    message is written to the connection, usually on the calling thread
//    before PublishAsync returns (on the network thread when the socket was
//    full); a message that is still waiting for the connection when it is
//    lost fails. While the client reconnects, the message goes to a bounded
//    in-memory buffer (MaxBufferedMessages entries) and the publish
//    completes at once; the buffer is sent, in order, right after the next
//    connection, and is lost if that connection fails before the messages
//    reach the broker or the queue is closed first.
//  - QoS 1 (at least once): a publish completes on the network thread once
//    the broker has acknowledged the message. Messages not yet acknowledged
//    when the connection is lost, and messages published while the client
//    reconnects, are kept by the client (at most MaxBufferedMessages of
//    them) and sent again after the next connection; a message that fails
//    with the time-out stays among them and may still be delivered.
// Either way a publish fails with kPublishTimeoutError when it has found no
// end within 30 s, or by the deadline of its context when that comes first
// (the network thread looks at the deadlines ten times a second); a full
// buffer fails with kBufferFullError, and more than 32768 messages in the
// client at once (a broker that takes none for a while) with
// kInFlightFullError. Close fails what is still under way with the
// not-connected error.

#include <cstdint>
#include <string_view>

#include "sdk/config/mq_config.h"
#include "sdk/errors/result.h"
#include "sdk/mq/mq.h"

namespace mq {

// Publish while reconnecting with the reconnect buffer full.
inline constexpr std::string_view kBufferFullError = "MQTT 重连缓冲区已满";

// Publish that found no end within its 30 s (or its context's deadline):
// not written to the connection (QoS 0) or not acknowledged by the broker
// (QoS 1).
inline constexpr std::string_view kPublishTimeoutError = "publish was broken by timeout";

// Publish while the client already holds as many messages without an
// outcome as message ids allow it to tell apart.
inline constexpr std::string_view kInFlightFullError = "MQTT 在途消息已满";

// Connects to the broker and returns the backend, or the connection error
// (after at most the 20 s connect time-out) and no backend. Close
// disconnects, giving work in progress 250 ms.
errors::Result<std::unique_ptr<MQ>> NewMQTTClient(const MQTTConfig& config);

}  // namespace mq

#endif  // SDK_MQ_MQTT_MQTT_CLIENT_H_
