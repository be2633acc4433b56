#include "sdk/entity/float_text.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdint>

namespace entity {

namespace {

template <class F>
ShortestDigits ShortestGeneral(F v) {
  ShortestDigits s;
  // Scientific form with no precision gives the shortest digits that
  // round-trip: "-d.ddde+XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    s.negative = true;
    ++p;
  }
  while (p < end && *p != 'e') {
    if (*p != '.') s.digits[s.count++] = *p;
    ++p;
  }
  int exp = 0;
  if (p < end) {
    ++p;  // 'e'
    if (*p == '+') ++p;
    std::from_chars(p, end, exp);
  }
  s.point = exp + 1;
  if (s.count == 1 && s.digits[0] == '0') s.point = 1;
  return s;
}

using UWide = unsigned __int128;

// 10^0 .. 10^19, every power of ten below 2^64.
constexpr int kMaxPow10U64 = 19;
constexpr std::array<std::uint64_t, kMaxPow10U64 + 1> kPow10U64 = [] {
  std::array<std::uint64_t, kMaxPow10U64 + 1> t{};
  std::uint64_t p = 1;
  for (auto& e : t) {
    e = p;
    p *= 10;
  }
  return t;
}();

// Powers of ten that float64 holds exactly.
constexpr double kPow10F64[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kMaxExactPow10F64 = 22;
constexpr std::uint64_t kTwo53 = std::uint64_t{1} << 53;

// The shortest round-trip digits of a finite, nonzero |v| computed on
// integers: the smallest k such that some integer c with c * 10^-k reading
// back to v exists, and of those the c nearest to v (the even one of two
// equally near, as the general algorithm does). Succeeds only where
// the read-back test is exact (c < 2^53, k <= 22, so c / 10^k is one
// correctly rounded IEEE division); false hands the value to the general
// algorithm. On success |v| = c * 10^exp in fewest digits, c without
// trailing zeros.
bool ShortestByIntegers(double a, std::uint64_t* coef, std::int64_t* exp) {
  // Below 1e-22 no c / 10^k with k <= 22 can read back.
  if (!(a < static_cast<double>(kTwo53)) || a < 1e-22) return false;
  // a is normal here: a = m * 2^-shift exactly, 2^52 <= m < 2^53.
  const auto bits = std::bit_cast<std::uint64_t>(a);
  const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int shift = 1075 - static_cast<int>(bits >> 52);
  if (shift <= 0 || a == std::floor(a)) {
    // A whole number below 2^53: every other number that reads back to it
    // lies within half a unit and so needs more digits.
    std::uint64_t c = static_cast<std::uint64_t>(a);
    std::int64_t e = 0;
    while (c % 10 == 0) {
      c /= 10;
      ++e;
    }
    *coef = c;
    *exp = e;
    return true;
  }
  auto reads_back = [a](std::uint64_t c, int k) {
    return c != 0 && static_cast<double>(c) / kPow10F64[k] == a;
  };
  for (int k = 1; k <= kMaxExactPow10F64; ++k) {
    // a * 10^k = m * 10^k / 2^shift; m * 10^k < 2^53 * 10^22 < 2^127.
    const UWide scaled = UWide(m) * (k <= kMaxPow10U64 ? UWide(kPow10U64[k])
                                                         : UWide(kPow10U64[kMaxPow10U64]) *
                                                               kPow10U64[k - kMaxPow10U64]);
    UWide floor_c = 0;
    bool round_up = false;
    bool exact = false;
    if (shift < 128) {
      floor_c = scaled >> shift;
      const UWide rem = scaled - (floor_c << shift);
      const UWide half = UWide(1) << (shift - 1);
      exact = rem == 0;
      // An exact tie between two shortest candidates goes to the even one.
      round_up = rem > half || (rem == half && (floor_c & 1) != 0);
    }
    if (floor_c + 1 >= kTwo53) return false;
    const auto lo = static_cast<std::uint64_t>(floor_c);
    if (exact) {
      if (reads_back(lo, k)) {
        *coef = lo;
        *exp = -k;
        return true;
      }
      continue;
    }
    // The nearer neighbour first; the farther one can still be the only
    // one inside when v is a power of two (its lower gap is half as wide).
    const std::uint64_t near = round_up ? lo + 1 : lo;
    const std::uint64_t far = round_up ? lo : lo + 1;
    std::uint64_t found = 0;
    if (reads_back(near, k)) {
      found = near;
    } else if (reads_back(far, k)) {
      found = far;
    }
    if (found != 0) {
      *coef = found;
      *exp = -k;
      return true;
    }
  }
  return false;
}

// Readings and configured values are mostly short decimals; those take the
// integer search above, everything else the general algorithm.
ShortestDigits Shortest(double v) {
  std::uint64_t coef = 0;
  std::int64_t exp = 0;
  if (v != 0 && std::isfinite(v) && ShortestByIntegers(std::fabs(v), &coef, &exp)) {
    ShortestDigits s;
    s.negative = v < 0;
    s.count = static_cast<int>(std::to_chars(s.digits, s.digits + sizeof(s.digits), coef).ptr - s.digits);
    s.point = s.count + static_cast<int>(exp);
    return s;
  }
  return ShortestGeneral(v);
}

ShortestDigits Shortest(float v) { return ShortestGeneral(v); }

void AppendFixed(std::string* out, const ShortestDigits& s) {
  if (s.negative) out->push_back('-');
  if (s.point <= 0) {
    out->append("0.");
    out->append(static_cast<std::size_t>(-s.point), '0');
    out->append(s.digits, static_cast<std::size_t>(s.count));
  } else if (s.point >= s.count) {
    out->append(s.digits, static_cast<std::size_t>(s.count));
    out->append(static_cast<std::size_t>(s.point - s.count), '0');
  } else {
    out->append(s.digits, static_cast<std::size_t>(s.point));
    out->push_back('.');
    out->append(s.digits + s.point, static_cast<std::size_t>(s.count - s.point));
  }
}

void AppendExponent(std::string* out, const ShortestDigits& s) {
  if (s.negative) out->push_back('-');
  out->push_back(s.digits[0]);
  if (s.count > 1) {
    out->push_back('.');
    out->append(s.digits + 1, static_cast<std::size_t>(s.count - 1));
  }
  int exp = s.point - 1;
  out->push_back('e');
  out->push_back(exp < 0 ? '-' : '+');
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof(buf), std::abs(exp));
  out->append(buf, res.ptr);
}

template <class F>
void AppendJson(std::string* out, F v) {
  ShortestDigits s = Shortest(v);
  F a = std::fabs(v);
  if (a != 0 && (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21))) {
    AppendExponent(out, s);
  } else {
    AppendFixed(out, s);
  }
}

template <class F>
std::string Fixed(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  AppendFixed(&out, Shortest(v));
  return out;
}

}  // namespace

ShortestDigits ShortestOf(double v) { return Shortest(v); }
ShortestDigits ShortestOf(float v) { return Shortest(v); }

ShortestDecimal ShortestDecimalOf(double v) {
  ShortestDecimal d;
  d.negative = std::signbit(v);
  if (v == 0) return d;
  std::uint64_t coef = 0;
  std::int64_t exp = 0;
  if (ShortestByIntegers(std::fabs(v), &coef, &exp)) {
    d.coefficient = coef;
    d.exponent = static_cast<int>(exp);
    return d;
  }
  const ShortestDigits s = ShortestGeneral(v);
  for (int i = 0; i < s.count; ++i) {
    d.coefficient = d.coefficient * 10 + static_cast<std::uint64_t>(s.digits[i] - '0');
  }
  d.exponent = s.point - s.count;
  return d;
}
void AppendJsonFloat(std::string* out, double v) { AppendJson(out, v); }
void AppendJsonFloat(std::string* out, float v) { AppendJson(out, v); }
std::string FixedText(double v) { return Fixed(v); }
std::string FixedText(float v) { return Fixed(v); }

}  // namespace entity
