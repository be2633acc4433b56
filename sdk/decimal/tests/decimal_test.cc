#include "sdk/decimal/decimal.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace decimal {
namespace {

Decimal F(double v) { return Decimal::FromFloat64(v); }

TEST(DecimalTest, FromFloatUsesFewestDigits) {
  struct Case {
    double in;
    const char* want;
  };
  const Case kCases[] = {
      {0.1, "0.1"},     {-0.1, "-0.1"}, {0, "0"},          {-0.0, "0"},
      {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}, {123.456, "123.456"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(F(c.in).String(), c.want);
  }
  EXPECT_EQ(Decimal::FromFloat32(0.1f).String(), "0.1");
  EXPECT_EQ(Decimal::FromFloat64(std::numeric_limits<double>::quiet_NaN()).String(), "0");
}

TEST(DecimalTest, ExactArithmetic) {
  EXPECT_EQ((F(0.1) + F(0.2)).String(), "0.3");
  EXPECT_EQ(F(0.1) + F(0.2), F(0.3));
  EXPECT_EQ((F(1e20) + F(1e-20)).String(), "100000000000000000000.00000000000000000001");
  EXPECT_EQ((F(1.5) - F(2.25)).String(), "-0.75");
  EXPECT_EQ((F(1.1) * F(1.1)).String(), "1.21");
  EXPECT_EQ((F(0) * F(5)).String(), "0");
  EXPECT_EQ(Decimal(12, 3).String(), "12000");
  EXPECT_EQ(Decimal(-5, -3).String(), "-0.005");
}

TEST(DecimalTest, Compare) {
  struct Case {
    Decimal a, b;
    int want;
  };
  const Case kCases[] = {
      {F(0.1), F(0.10), 0},   {Decimal(10, 0), Decimal(1, 1), 0}, {F(-1), F(1), -1},
      {F(1e300), F(1e-300), 1}, {F(-1e300), F(-1e-300), -1},       {F(0), F(-0.0), 0},
      {F(9.99), F(10), -1},   {Decimal(99, 0), Decimal(1, 2), -1}, {F(-2), F(0), -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.a.String() + " vs " + c.b.String());
    EXPECT_EQ(c.a.Cmp(c.b), c.want);
    EXPECT_EQ(c.b.Cmp(c.a), -c.want);
  }
}

TEST(DecimalTest, DivisionRoundsTo16PlacesHalfAway) {
  struct Case {
    Decimal a, b;
    const char* want;
  };
  const Case kCases[] = {
      {F(1), F(3), "0.3333333333333333"},
      {F(2), F(3), "0.6666666666666667"},
      {F(-2), F(3), "-0.6666666666666667"},
      {F(50), F(100), "0.5"},
      // 5e-17 is exactly half a unit in the 16th place.
      {Decimal(5, -17), F(1), "0.0000000000000001"},
      {Decimal(-5, -17), F(1), "-0.0000000000000001"},
      {Decimal(49, -18), F(1), "0"},
      {F(1), F(0), "0"},
      {F(1e20), F(0.001), "100000000000000000000000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ((c.a / c.b).String(), c.want);
  }
}

TEST(DecimalTest, RoundHalfAwayFromZero) {
  struct Case {
    Decimal in;
    std::int64_t places;
    const char* want;
  };
  const Case kCases[] = {
      {F(1.25), 1, "1.3"},       {F(-1.25), 1, "-1.3"},   {F(1.24), 1, "1.2"},
      {F(1235), -1, "1240"},     {F(1234), -1, "1230"},   {F(-1235), -1, "-1240"},
      {F(2.5), 0, "3"},          {F(-2.5), 0, "-3"},      {F(0.5), 0, "1"},
      {F(0.049), 1, "0"},        {F(0.05), 1, "0.1"},     {F(1.005), 2, "1.01"},
      {F(12.3), 5, "12.3"},      {F(499), -3, "0"},       {F(500), -3, "1000"},
      {F(123), -2147483648LL, "0"}, {F(123), 2147483647, "123"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in.String() + " @" + std::to_string(c.places));
    EXPECT_EQ(c.in.Round(c.places).String(), c.want);
  }
}

TEST(DecimalTest, ToFloatIsNearest) {
  struct Case {
    Decimal in;
    double want;
  };
  const Case kCases[] = {
      {F(0.1), 0.1},
      {F(0.1) + F(0.2), 0.3},
      {F(1) / F(3), 0.3333333333333333},
      {F(1.7976931348623157e308), 1.7976931348623157e308},
      {F(1.7976931348623157e308) * F(10), std::numeric_limits<double>::infinity()},
      {F(-1.7976931348623157e308) * F(10), -std::numeric_limits<double>::infinity()},
      {F(5e-324), 5e-324},
      {F(5e-324) * F(0.1), 0},
      {F(123456789012345678.0) * F(1000), 123456789012345678000.0},
      {Decimal(1, -400) * Decimal(1, -400), 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in.String());
    EXPECT_EQ(c.in.Float64(), c.want);
  }
}

}  // namespace
}  // namespace decimal
