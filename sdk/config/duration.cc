/*
 * Converts durations between text and a nanosecond count. ParseDuration takes off an optional
 * sign, then reads number-and-unit pairs until the text is used up, adding each to a total that
 * may not pass the int64_t maximum. FormatDuration goes the other way, choosing the unit by size
 * and dropping trailing zeros of the fraction. Both work on the unsigned magnitude and apply the
 * sign last.
 */
#include "sdk/config/duration.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace driver {

namespace {

constexpr uint64_t kMaxNanos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

// The micro prefix has two code points that look alike, so both are accepted; FormatDuration
// writes U+00B5.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ULL * 1000000000},
    {"h", 3600ULL * 1000000000},
};

}  // namespace

errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string quoted = fmt::format("\"{}\"", text);
  auto invalid = [&] { return errors::Errorf("time: invalid duration {}", quoted); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before the multiplication, since past this limit whole * 10 + 9 could exceed
      // kMaxNanos. The flag stays set while the remaining digits are consumed, so a wrapped number
      // is never used.
      if (whole > (kMaxNanos - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    bool had_whole = i > 0;
    // Fraction.
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits that frac cannot hold are skipped together with their scale step, so frac / scale
        // stays right and only precision is lost.
        if (frac <= (kMaxNanos - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      had_frac = i > start;
    }
    if (!had_whole && !had_frac) return invalid();
    if (overflow) return invalid();
    s.remove_prefix(i);
    // The unit runs to the next digit or dot: "1m30s" yields "m" here and leaves "30s" for the
    // next round.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    if (u == 0) return errors::Errorf("time: missing unit in duration {}", quoted);
    std::string_view unit_name = s.substr(0, u);
    const Unit* unit = nullptr;
    for (const auto& candidate : kUnits) {
      if (candidate.name == unit_name) unit = &candidate;
    }
    if (unit == nullptr) {
      return errors::Errorf("time: unknown unit \"{}\" in duration {}", unit_name, quoted);
    }
    s.remove_prefix(u);
    // Dividing first keeps the product below from wrapping; for "h" the largest whole number let
    // through is 2562047.
    if (whole > kMaxNanos / unit->nanos) return invalid();
    uint64_t value = whole * unit->nanos;
    if (frac > 0) {
      // For "1.5s" frac is 5 and scale 10, so 5 * (1000000000 / 10) adds 500000000. The cast drops
      // parts of a nanosecond.
      value += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->nanos) / scale));
      if (value > kMaxNanos) return invalid();
    }
    total += value;
    if (total > kMaxNanos) return invalid();
  }
  int64_t signed_total = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(negative ? -signed_total : signed_total);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  // The smallest int64_t has no positive counterpart, so 1 is added before the negation and again
  // once the value is unsigned.
  uint64_t u = negative ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  auto fraction = [](uint64_t v, uint64_t unit) {
    std::string s = fmt::format("{}", v / unit);
    uint64_t rest = v % unit;
    if (rest != 0) {
      int digits = 0;
      for (uint64_t x = unit; x > 1; x /= 10) ++digits;
      // Padding keeps the zeros that carry place value: 1050 with unit 1000 leaves 50, written
      // "050" and trimmed to "05", which gives 1.05.
      std::string f = fmt::format("{:0{}}", rest, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) {
    out = fmt::format("{}ns", u);
  } else if (u < 1000000) {
    out = fraction(u, 1000) + "\xC2\xB5s";
  } else if (u < 1000000000) {
    out = fraction(u, 1000000) + "ms";
  } else {
    uint64_t secs_ns = u % (60ULL * 1000000000);
    uint64_t mins = u / (60ULL * 1000000000);
    std::string secs = fraction(secs_ns, 1000000000) + "s";
    if (mins == 0) {
      out = secs;
    } else if (mins < 60) {
      out = fmt::format("{}m{}", mins, secs);
    } else {
      out = fmt::format("{}h{}m{}", mins / 60, mins % 60, secs);
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace driver
