#ifndef SDK_CONFIG_DURATION_H_
#define SDK_CONFIG_DURATION_H_

#include <chrono>
#include <string>
#include <string_view>

#include "sdk/errors/result.h"

namespace driver {

// Parses a duration written as signed decimal numbers with unit suffixes
// ("ns", "us", "µs", "ms", "s", "m", "h"), combinable as in "1m30s". A
// number without a unit is an error, except "0".
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The canonical text of a duration: "0s", "500ms", "1.5s", "1m0s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace driver

#endif  // SDK_CONFIG_DURATION_H_
