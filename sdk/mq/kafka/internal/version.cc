/*
 * Splits the text at its dots, checks each piece and then the number of pieces, and hands accepted
 * text back unchanged.
 */
#include "sdk/mq/kafka/internal/version.h"

#include <vector>

#include <fmt/format.h>

namespace mq::internal {

errors::Result<std::string> ParseKafkaVersion(std::string_view text) {
  if (text.empty()) return std::string(kDefaultKafkaVersion);
  const errors::Error invalid =
      errors::Errorf("invalid version `{}`: want dotted numbers such as 2.8.1 or 0.10.2.0", text);
  std::vector<std::string_view> numbers;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    numbers.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::string_view n : numbers) {
    if (n.empty() || n.size() > 4) return invalid;
    for (char c : n) {
      if (c < '0' || c > '9') return invalid;
    }
  }
  const bool beforeOne = numbers[0] == "0";
  if (numbers.size() != (beforeOne ? 4u : 3u)) return invalid;
  return std::string(text);
}

}  // namespace mq::internal
