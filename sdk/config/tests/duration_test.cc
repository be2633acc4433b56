/*
 * Table-driven checks of turning duration text into nanoseconds and back. One table fixes accepted
 * spellings and their exact counts, one the exact error text for rejected input, and one the text
 * the formatter produces.
 */
#include "sdk/config/duration.h"

#include <gtest/gtest.h>

namespace driver {
namespace {

using std::chrono::nanoseconds;

TEST(DurationTest, Parse) {
  struct Case {
    const char* text;
    int64_t nanos;
  } const kCases[] = {
      {"0", 0},           {"5s", 5000000000},        {"1m30s", 90000000000},
      {"1.5h", 5400000000000}, {"600s", 600000000000}, {"10ms", 10000000},
      {"3us", 3000},      {"3\xC2\xB5s", 3000},       {"7ns", 7},
      {"-2s", -2000000000}, {"+1m", 60000000000},     {".5s", 500000000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->count(), c.nanos);
  }
}

// The row with 99999999999h is well formed but out of range: it is about 3.6e23 ns, while int64_t
// ends near 9.2e18.
TEST(DurationTest, ParseErrors) {
  struct Case {
    const char* text;
    const char* error;
  } const kCases[] = {
      {"5", "time: missing unit in duration \"5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"", "time: invalid duration \"\""},
      {"s", "time: invalid duration \"s\""},
      {"99999999999h", "time: invalid duration \"99999999999h\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), c.error);
  }
}

// From a minute up, zero lower units are still written, so 3600 s gives "1h0m0s"; smaller values
// use a fraction, so 1500000000 ns gives "1.5s".
TEST(DurationTest, Format) {
  struct Case {
    int64_t nanos;
    const char* text;
  } const kCases[] = {
      {0, "0s"},          {5, "5ns"},          {1500, "1.5\xC2\xB5s"}, {10000000, "10ms"},
      {1500000000, "1.5s"}, {60000000000, "1m0s"}, {600000000000, "10m0s"}, {3600000000000, "1h0m0s"},
      {-90000000000, "-1m30s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatDuration(nanoseconds(c.nanos)), c.text);
  }
}

}  // namespace
}  // namespace driver
