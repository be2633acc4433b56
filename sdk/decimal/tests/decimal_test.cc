/*
 * Checks Decimal against tables of expected results worked out in advance. Operands enter as float
 * literals through F or as a coefficient and an exponent, and results are mostly compared as text,
 * which fixes the value whatever coefficient and exponent carry it. The first tests cover everyday
 * values. The later ones repeat the same operations where a coefficient crosses the int64 limits
 * or a float sits near 2^53 or 10^22. Table rows run under SCOPED_TRACE, so a failure names the
 * row it came from.
 */
#include "sdk/decimal/decimal.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace decimal {
namespace {

// Turns a float literal into the shortest decimal that reads back to it, so F(0.1) is exactly one
// tenth and not the binary fraction nearest to it.
Decimal F(double v) { return Decimal::FromFloat64(v); }

TEST(DecimalTest, FromFloatUsesFewestDigits) {
  struct Case {
    double in;
    const char* want;
  };
  // The double 0.30000000000000004 is a different number from 0.3 and needs all 17 digits to read
  // back. Negative zero prints without a sign, because a zero coefficient cannot carry one.
  const Case kCases[] = {
      {0.1, "0.1"},     {-0.1, "-0.1"}, {0, "0"},          {-0.0, "0"},
      {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}, {123.456, "123.456"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(F(c.in).String(), c.want);
  }
  // The digit search has to run at float width: 0.1f widened to double first would give
  // 0.10000000149011612.
  EXPECT_EQ(Decimal::FromFloat32(0.1f).String(), "0.1");
  EXPECT_EQ(Decimal::FromFloat64(std::numeric_limits<double>::quiet_NaN()).String(), "0");
}

TEST(DecimalTest, ExactArithmetic) {
  // In double arithmetic this sum is 0.30000000000000004, so the text 0.3 shows that the addition
  // happened in decimal.
  EXPECT_EQ((F(0.1) + F(0.2)).String(), "0.3");
  EXPECT_EQ(F(0.1) + F(0.2), F(0.3));
  // The sum needs 41 digits, 21 before the point and 20 after it, far more than a double or a
  // 64-bit coefficient can hold.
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
  // Equal values may have different exponents: 10 * 10^0 and 1 * 10^1 must compare equal, so
  // comparing coefficients or exponents alone is not enough. The 1e300 and 1e-300 rows put the
  // exponents 600 places apart.
  const Case kCases[] = {
      {F(0.1), F(0.10), 0},   {Decimal(10, 0), Decimal(1, 1), 0}, {F(-1), F(1), -1},
      {F(1e300), F(1e-300), 1}, {F(-1e300), F(-1e-300), -1},       {F(0), F(-0.0), 0},
      {F(9.99), F(10), -1},   {Decimal(99, 0), Decimal(1, 2), -1}, {F(-2), F(0), -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.a.String() + " vs " + c.b.String());
    EXPECT_EQ(c.a.Cmp(c.b), c.want);
    // Swapping the operands must flip the sign, so each row also covers the case where the other
    // operand has the larger exponent.
    EXPECT_EQ(c.b.Cmp(c.a), -c.want);
  }
}

TEST(DecimalTest, DivisionRoundsTo16PlacesHalfAway) {
  struct Case {
    Decimal a, b;
    const char* want;
  };
  // Ties and roundings move the magnitude up, so -2/3 ends in 7 just like 2/3. 49 * 10^-18 is 0.49
  // of a unit in the 16th place and falls to zero, while 5 * 10^-17 is a tie and does not.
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
  // The double 1.005 lies slightly below 1.005, so rounding it in binary would give 1.00; as a
  // decimal it is an exact tie and gives 1.01. With negative places the unit is a power of ten: at
  // -3 the half is 500, so 499 gives 0 and 500 gives 1000. The two rows with huge places must
  // finish without a power of ten of that size.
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
  // 5e-324 is the smallest positive double, and a tenth of it is below half that step, so it
  // becomes zero. Ten times the largest double becomes infinity with the sign kept.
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
    // The comparison is exact, with no tolerance, so a result one unit off in the last place
    // fails.
    EXPECT_EQ(c.in.Float64(), c.want);
  }
}


// Cases at and across the edges of the 64-bit coefficient: every result
// here leaves or re-enters the int64 range, or needs exponents aligned by
// more places than 64 bits can hold.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The magnitude of kMin is one more than kMax, so its negation does not fit in an int64. The rows
// 0-min, min*-1 and min/-1 depend on that.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(DecimalTest, ArithmeticAcrossInt64Boundary) {
  struct Case {
    const char* name;
    Decimal got;
    const char* want;
  };
  const Decimal max(kMax);
  const Decimal min(kMin);
  // The results are computed while the table is built, so the name is what identifies a failing
  // row. The shift in some names is the dividend's exponent minus the divisor's plus the 16
  // division places: 10^-3 / (7 * 10^3) gives -3 - 3 + 16 = 10, and 10^-3 / (3 * 10^16) gives -3.
  // In the tie row, -15 * 10^-17 is 1.5 units in the 16th place and rounds to 2 units.
  const Case kCases[] = {
      {"max+1", max + Decimal(1), "9223372036854775808"},
      {"min-1", min - Decimal(1), "-9223372036854775809"},
      {"0-min", Decimal(0) - min, "9223372036854775808"},
      {"min-min", min - min, "0"},
      {"max+min", max + min, "-1"},
      {"(max+1)-1", max + Decimal(1) - Decimal(1), "9223372036854775807"},
      {"max*max", max * max, "85070591730234615847396907784232501249"},
      {"min*min", min * min, "85070591730234615865843651857942052864"},
      {"min*-1", min * Decimal(-1), "9223372036854775808"},
      {"max*max/max", max * max / max, "9223372036854775807"},
      {"max*1e-19", max * Decimal(1, -19), "0.9223372036854775807"},
      {"max@e1+1", Decimal(kMax, 1) + Decimal(1), "92233720368547758071"},
      {"1e19+1", Decimal(1, 19) + Decimal(1), "10000000000000000001"},
      {"1e20+1", Decimal(1, 20) + Decimal(1), "100000000000000000001"},
      {"1e30+1e-30", Decimal(1, 30) + Decimal(1, -30),
       "1000000000000000000000000000000.000000000000000000000000000001"},
      {"1e-30-1e30", Decimal(1, -30) - Decimal(1, 30),
       "-999999999999999999999999999999.999999999999999999999999999999"},
      {"max/3", max / Decimal(3), "3074457345618258602.3333333333333333"},
      {"min/7", min / Decimal(7), "-1317624576693539401.1428571428571429"},
      {"1e10/7e-10", Decimal(1, 10) / Decimal(7, -10), "14285714285714285714.2857142857142857"},
      {"1e-3/7", Decimal(1, -3) / Decimal(7), "0.0001428571428571"},
      {"(1e-3)/(7e3): shift 10", Decimal(1, -3) / Decimal(7, 3), "0.0000001428571429"},
      {"1/(3e19): shift -3", Decimal(1, -3) / Decimal(3, 16), "0"},
      {"-1.5e-16/1: tie", Decimal(-15, -17) / Decimal(1), "-0.0000000000000002"},
      {"big/big", (max * max) / (max * Decimal(2)), "4611686018427387903.5"},
      {"min/-1", min / Decimal(-1), "9223372036854775808"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.String(), c.want);
  }
}

TEST(DecimalTest, CompareAcrossInt64Boundary) {
  struct Case {
    Decimal a, b;
    int want;
  };
  const Decimal max(kMax);
  const Decimal min(kMin);
  // Several rows have operands of the same order, where only the digits can decide: 9 * 10^37 is
  // below kMax * 10^19, about 9.22 * 10^37. max * max starts 85070591730234615, so it falls
  // between the two 16-digit neighbours ending in 461 and 462.
  const Case kCases[] = {
      {max, Decimal(1, 19), -1},
      {max, max + Decimal(1), -1},
      {min, min - Decimal(1), 1},
      {Decimal(kMax, 1), max * Decimal(10), 0},
      {Decimal(1, 20), max, 1},
      {Decimal(-1, 20), min, -1},
      {Decimal(kMax, -20), Decimal(1), -1},
      {Decimal(kMax, -18), Decimal(9), 1},
      {Decimal(1, 40), Decimal(kMax, 20), 1},
      {Decimal(9, 37), Decimal(kMax, 19), -1},
      {Decimal(9, 40), Decimal(kMax, 21), 1},
      {max * max, Decimal(8507059173023461, 22), 1},
      {max * max, Decimal(8507059173023462, 22), -1},
      {Decimal(1, -40), Decimal(kMax, -60), 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.a.String() + " vs " + c.b.String());
    EXPECT_EQ(c.a.Cmp(c.b), c.want);
    EXPECT_EQ(c.b.Cmp(c.a), -c.want);
  }
}

TEST(DecimalTest, RoundAcrossInt64Boundary) {
  struct Case {
    Decimal in;
    std::int64_t places;
    const char* want;
  };
  // At -19 the half unit is 5 * 10^18, so kMax, about 9.22 * 10^18, rounds up to 10^19, which no
  // longer fits in an int64. At -20 the half is 5 * 10^19 and the same number gives zero.
  // 4999999999999999999 is one below the tie and 5 * 10^18 is on it. The minimum int64 as a place
  // has no int64 negation and must still give zero.
  const Case kCases[] = {
      {Decimal(kMax), -18, "9000000000000000000"},
      {Decimal(kMax), -19, "10000000000000000000"},
      {Decimal(kMin), -19, "-10000000000000000000"},
      {Decimal(kMax), -20, "0"},
      {Decimal(5, 18), -19, "10000000000000000000"},
      {Decimal(4999999999999999999), -19, "0"},
      {Decimal(-5, 18), -19, "-10000000000000000000"},
      {Decimal(kMax, -19), 0, "1"},
      {Decimal(kMax, -19), 18, "0.922337203685477581"},
      {Decimal(kMax) * Decimal(kMax), -37, "90000000000000000000000000000000000000"},
      {Decimal(kMax) * Decimal(kMax), -38, "100000000000000000000000000000000000000"},
      {Decimal(kMax) * Decimal(kMax), -39, "0"},
      {Decimal(kMax) * Decimal(kMax, -38), 1, "0.9"},
      {Decimal(kMax) * Decimal(kMax, -40), 1, "0"},
      {Decimal(25, -1), 0, "3"},
      {Decimal(-25, -1), 0, "-3"},
      {Decimal(123), std::numeric_limits<std::int64_t>::min(), "0"},
      {Decimal(123), std::numeric_limits<std::int64_t>::max(), "123"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in.String() + " @" + std::to_string(c.places));
    EXPECT_EQ(c.in.Round(c.places).String(), c.want);
  }
}

TEST(DecimalTest, ToFloatAcrossInt64Boundary) {
  struct Case {
    Decimal in;
    double want;
  };
  // 9007199254740993 is 2^53 + 1, midway between two doubles, and the tie goes to the even one
  // below; 9007199254740995 is also a tie, and its even neighbour is above. 10^22 is the largest
  // power of ten a double holds exactly, so the rows with exponents 23 and -23 lie just past the
  // point where a single multiplication or division has exact operands.
  const Case kCases[] = {
      {Decimal(kMax), 9223372036854775807.0},
      {Decimal(kMin), -9223372036854775808.0},
      {Decimal(9007199254740993), 9007199254740992.0},
      {Decimal(9007199254740995), 9007199254740996.0},
      {Decimal(9007199254740992, -22), 9007199254740992e-22},
      {Decimal(123450000000000000, -16), 12.345},
      {Decimal(1, 23), 1e23},
      {Decimal(1, -23), 1e-23},
      {Decimal(kMax) * Decimal(kMax), 8.507059173023462e+37},
      {Decimal(kMax) * Decimal(kMax, -340), 8.507059173023462e-303},
      {Decimal(kMax) * Decimal(kMax, -400), 0},
      {Decimal(kMax, 300), std::numeric_limits<double>::infinity()},
      {Decimal(kMin, 300), -std::numeric_limits<double>::infinity()},
      {Decimal(kMax, -420), 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in.String());
    EXPECT_EQ(c.in.Float64(), c.want);
  }
}

TEST(DecimalTest, FromFloatNearFastPathLimits) {
  struct Case {
    double in;
    // An owned string, because one row builds its text at run time and a pointer into that
    // temporary would dangle once the table is built.
    std::string want;
  };
  // Above 2^53 the shortest digits need not spell the exact integer: 2^60 is 1152921504606846976,
  // but 1152921504606847 followed by three zeros already reads back to it. The expected text is
  // therefore the short form padded with zeros.
  const Case kCases[] = {
      {9007199254740991.0, "9007199254740991"},
      {9007199254740992.0, "9007199254740992"},
      {9007199254740994.0, "9007199254740994"},
      {4503599627370495.5, "4503599627370495.5"},
      {1152921504606846976.0, "1152921504606847000"},
      {0.5, "0.5"},
      {1024.0, "1024"},
      {1e22, "10000000000000000000000"},
      {1e-22, "0.0000000000000000000001"},
      {1e-23, "0.00000000000000000000001"},
      {2.2250738585072014e-308, "0." + std::string(307, '0') + "22250738585072014"},
      {1234.5, "1234.5"},
      // Two shortest candidates equally near: the even one.
      {816.26300048828125, "816.2630004882812"},
      {-0.001, "-0.001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {4096.0 * 4096 * 4096 * 4096, "281474976710656"},
      {std::ldexp(1.0, -20), "0.00000095367431640625"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(F(c.in).String(), c.want);
  }
}

}  // namespace
}  // namespace decimal
