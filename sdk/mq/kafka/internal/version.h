#ifndef SDK_MQ_KAFKA_INTERNAL_VERSION_H_
#define SDK_MQ_KAFKA_INTERNAL_VERSION_H_

#include <string>
#include <string_view>

#include "sdk/errors/result.h"

namespace mq::internal {

// The protocol version assumed when KafkaConfig::Version is empty.
inline constexpr std::string_view kDefaultKafkaVersion = "0.10.2.0";

// Checks a Kafka version in dotted form and returns it in the form
// librdkafka's broker.version.fallback takes. Releases before 1.0 have four
// numbers ("0.10.2.0", "0.11.0.2"), later ones three ("2.8.1", "3.4.0").
// Each number is 1 to 4 decimal digits without sign. An empty text gives
// kDefaultKafkaVersion.
errors::Result<std::string> ParseKafkaVersion(std::string_view text);

}  // namespace mq::internal

#endif  // SDK_MQ_KAFKA_INTERNAL_VERSION_H_
