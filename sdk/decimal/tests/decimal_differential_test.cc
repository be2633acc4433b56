// Differential tests: Decimal with its 64-bit fast paths, and the integer
// shortest-digits search behind FromFloat64 and the JSON float form,
// against the plain GMP implementation over std::to_chars, on pseudo-random
// operands weighted toward the edges of the fast paths (the int64 limits,
// 2^53, powers of ten, ties, exponents far apart). The seed is fixed, so
// every run checks the same cases.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sdk/decimal/decimal.h"
#include "sdk/decimal/tests/reference_decimal.h"
#include "sdk/entity/float_text.h"

namespace decimal {
namespace {

using reference::ReferenceDecimal;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// One value built the same way on both implementations.
struct Pair {
  Decimal fast;
  ReferenceDecimal ref;
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::int64_t Uniform(std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_);
  }
  std::uint64_t Bits() { return rng_(); }

  std::int64_t Coefficient() {
    const std::int64_t sign = Uniform(0, 1) == 0 ? 1 : -1;
    switch (Uniform(0, 8)) {
      case 0:
        return Uniform(-1000, 1000);
      case 1:
        return kMax - Uniform(0, 1000);
      case 2:
        return kMin + Uniform(0, 1000);
      case 3:
        return sign * ((std::int64_t{1} << 53) + Uniform(-500, 500));
      case 4:
        return static_cast<std::int64_t>(Bits());
      case 5:
        return sign * (Pow10(Uniform(0, 18)) + Uniform(-1, 1));
      case 6:
        // Exactly half a unit at some rounding place.
        return sign * 5 * Pow10(Uniform(0, 17));
      case 7:
        return sign * (Pow10(Uniform(1, 18)) / 2 + Uniform(-1, 1));
      default:
        return Uniform(-Pow10(Uniform(0, 18)), Pow10(Uniform(0, 18)));
    }
  }

  std::int64_t Exponent() { return Uniform(0, 4) == 0 ? Uniform(-45, 45) : Uniform(-20, 20); }

  Pair Make() {
    const std::int64_t kind = Uniform(0, 9);
    if (kind < 6) {
      const std::int64_t c = Coefficient();
      const std::int64_t e = Exponent();
      return {Decimal(c, e), ReferenceDecimal(c, e)};
    }
    Pair a = MakeSimple();
    Pair b = MakeSimple();
    if (kind < 8) return {a.fast * b.fast, a.ref.Mul(b.ref)};  // often beyond 64 bits
    return {a.fast + b.fast, a.ref.Add(b.ref)};
  }

 private:
  static std::int64_t Pow10(std::int64_t n) {
    std::int64_t p = 1;
    while (n-- > 0) p *= 10;
    return p;
  }

  Pair MakeSimple() {
    const std::int64_t c = Coefficient();
    const std::int64_t e = Exponent();
    return {Decimal(c, e), ReferenceDecimal(c, e)};
  }

  std::mt19937_64 rng_;
};

// Same value (by its text), same float64 (bit for bit) and same sign.
void ExpectSame(const char* what, const Decimal& fast, const ReferenceDecimal& ref) {
  SCOPED_TRACE(what);
  EXPECT_EQ(fast.String(), ref.String());
  EXPECT_EQ(std::bit_cast<std::uint64_t>(fast.Float64()), std::bit_cast<std::uint64_t>(ref.Float64()));
  EXPECT_EQ(fast.Sign(), ref.Sign());
}

TEST(DecimalDifferentialTest, ArithmeticMatchesGmp) {
  Generator gen(0x5eed0001);
  constexpr int kIterations = 20000;
  for (int i = 0; i < kIterations && !::testing::Test::HasFailure(); ++i) {
    const Pair a = gen.Make();
    const Pair b = gen.Make();
    const std::int64_t places = gen.Uniform(-45, 45);
    SCOPED_TRACE(fmt::format("#{} a={} b={} places={}", i, a.ref.String(), b.ref.String(), places));
    ExpectSame("a", a.fast, a.ref);
    EXPECT_EQ(a.fast.Cmp(b.fast), a.ref.Cmp(b.ref));
    EXPECT_EQ(b.fast.Cmp(a.fast), b.ref.Cmp(a.ref));
    EXPECT_EQ(a.fast.Cmp(a.fast), 0);
    ExpectSame("a+b", a.fast + b.fast, a.ref.Add(b.ref));
    ExpectSame("a-b", a.fast - b.fast, a.ref.Sub(b.ref));
    ExpectSame("a*b", a.fast * b.fast, a.ref.Mul(b.ref));
    ExpectSame("a/b", a.fast / b.fast, a.ref.Div(b.ref));
    ExpectSame("b/a", b.fast / a.fast, b.ref.Div(a.ref));
    ExpectSame("round(a)", a.fast.Round(places), a.ref.Round(places));
    ExpectSame("round(a*b)", (a.fast * b.fast).Round(places), a.ref.Mul(b.ref).Round(places));
    ExpectSame("a/b*b-a", a.fast / b.fast * b.fast - a.fast, a.ref.Div(b.ref).Mul(b.ref).Sub(a.ref));
  }
}

// Doubles weighted toward what readings and configured bounds look like
// (short decimals, whole numbers) and toward the limits of the integer
// shortest-digits path (2^53, 10^-22, powers of two, subnormals).
double RandomDouble(Generator& gen) {
  switch (gen.Uniform(0, 7)) {
    case 0: {
      double v;
      do {
        v = std::bit_cast<double>(gen.Bits());
      } while (!std::isfinite(v));
      return v;
    }
    case 1: {
      const auto n = static_cast<double>(gen.Uniform(0, std::int64_t{1} << gen.Uniform(1, 53)));
      return (gen.Uniform(0, 1) == 0 ? 1 : -1) * n / std::pow(10.0, static_cast<double>(gen.Uniform(0, 25)));
    }
    case 2:
      return std::ldexp(static_cast<double>(gen.Uniform(1, std::int64_t{1} << 53)),
                        static_cast<int>(gen.Uniform(-90, 10)));
    case 3:
      return static_cast<double>((std::int64_t{1} << 53) + gen.Uniform(-1000, 1000));
    case 4:
      return std::ldexp(1.0, static_cast<int>(gen.Uniform(-1074, 1023)));
    case 5: {
      // A neighbour of a short decimal.
      const double v = static_cast<double>(gen.Uniform(-100000, 100000)) / 1000.0;
      return std::nextafter(v, gen.Uniform(0, 1) == 0 ? -1e9 : 1e9);
    }
    case 6:
      return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(gen.Bits() & 0x7f7fffffu)));
    default:
      return static_cast<double>(gen.Uniform(-4000000, 4000000)) * 0.25;
  }
}

TEST(DecimalDifferentialTest, FromFloatMatchesShortestDigits) {
  Generator gen(0x5eed0002);
  constexpr int kIterations = 100000;
  for (int i = 0; i < kIterations && !::testing::Test::HasFailure(); ++i) {
    const double v = RandomDouble(gen);
    SCOPED_TRACE(fmt::format("#{} bits={}", i, std::bit_cast<std::uint64_t>(v)));
    const Decimal fast = Decimal::FromFloat64(v);
    EXPECT_EQ(fast.String(), ReferenceDecimal::FromFloat64(v).String());
    EXPECT_EQ(fast.Float64(), v);
    // The printed form (JSON writer, number coercion) takes the same search.
    if (v != 0) {
      EXPECT_EQ(entity::FixedText(v), ReferenceDecimal::FromFloat64(v).String());
    }
  }
}

}  // namespace
}  // namespace decimal
