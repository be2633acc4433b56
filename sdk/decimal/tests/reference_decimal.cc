/*
 * Implements decimal arithmetic on GMP integers throughout, as the yardstick the differential
 * tests hold Decimal against. A value is coef_ * 10^exp_, and trailing zeros stay in the
 * coefficient, so equal values can have different exponents; Add and Cmp therefore align operands
 * by scaling the one with the larger exponent. Div and Round share one rounding division. Floats
 * come in through the digits of std::to_chars, and Float64 goes back through one exact double
 * operation or std::from_chars.
 */
#include "sdk/decimal/tests/reference_decimal.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "sdk/entity/float_text.h"

namespace decimal {
namespace reference {


namespace {

// 10^n for n >= 0. Powers up to 10^63 are cached.
const mpz_class& Pow10(std::uint64_t n) {
  // Built on first use, which the language makes thread-safe for a local static, and never freed,
  // so references into it stay valid until the process ends.
  static const auto* const kTable = [] {
    auto* t = new std::array<mpz_class, 64>();
    mpz_class p = 1;
    for (auto& e : *t) {
      e = p;
      p *= 10;
    }
    return t;
  }();
  if (n < kTable->size()) return (*kTable)[n];
  // One buffer per thread holds the larger powers, so the returned reference is good only until
  // the next call with n of 64 or more on that thread. Use it at once and never hold two.
  thread_local mpz_class big;
  mpz_ui_pow_ui(big.get_mpz_t(), 10, n);
  return big;
}

// q = n / d rounded half away from zero; d != 0.
mpz_class DivRoundHalfAway(const mpz_class& n, const mpz_class& d) {
  // Truncating division leaves a remainder with the sign of n. For -25 / 10, q is -2 and r is -5;
  // twice 5 reaches 10, so q moves away from zero to -3. For 24 / 10, twice 4 stays below 10 and q
  // remains 2.
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
  if (sgn(r) != 0) {
    mpz_class twice = abs(r) * 2;
    if (mpz_cmpabs(twice.get_mpz_t(), d.get_mpz_t()) >= 0) {
      // The direction comes from the operands because q may be zero and have no sign: -5 / 10
      // truncates to 0 and must become -1.
      if ((sgn(n) < 0) != (sgn(d) < 0)) {
        q -= 1;
      } else {
        q += 1;
      }
    }
  }
  return q;
}

// The number of decimal digits, ignoring the sign. GMP may report one too many for base 10, so
// callers must allow for that.
std::int64_t DigitCount(const mpz_class& v) {
  return static_cast<std::int64_t>(mpz_sizeinbase(v.get_mpz_t(), 10));
}

}  // namespace

ReferenceDecimal::ReferenceDecimal(std::int64_t coefficient, std::int64_t exponent)
    : coef_(static_cast<long>(coefficient)), exp_(coefficient == 0 ? 0 : exponent) {}

ReferenceDecimal::ReferenceDecimal(mpz_class coef, std::int64_t exp) : coef_(std::move(coef)), exp_(exp) {
  // Computed coefficients can cancel to zero, as in 0.005 - 0.005; resetting the exponent keeps a
  // single form of zero.
  if (sgn(coef_) == 0) exp_ = 0;
}

namespace {

// The shortest digits straight from std::to_chars, independent of the
// integer search the production code tries first.
template <class F>
entity::ShortestDigits ShortestByCharconv(F v) {
  // Scientific form puts one digit before the point. 123.456 is written 1.23456e+02, which gives
  // the digits 123456 and, from exponent 2, a point of 3: the value is 0.123456 * 10^3.
  entity::ShortestDigits s;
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
    ++p;
    // std::from_chars accepts a leading minus but not a plus.
    if (*p == '+') ++p;
    std::from_chars(p, end, exp);
  }
  s.point = exp + 1;
  if (s.count == 1 && s.digits[0] == '0') s.point = 1;
  return s;
}

// Reads the digits as an integer and moves the point behind them: 123456 with point 3 and count 6
// gives 123456 * 10^-3. A double needs at most 17 digits, which fit in an int64. Negative zero
// loses its sign here.
ReferenceDecimal MakeFromShortest(const entity::ShortestDigits& s) {
  std::int64_t coef = 0;
  for (int i = 0; i < s.count; ++i) coef = coef * 10 + (s.digits[i] - '0');
  if (s.negative) coef = -coef;
  return ReferenceDecimal(coef, static_cast<std::int64_t>(s.point) - s.count);
}

}  // namespace

ReferenceDecimal ReferenceDecimal::FromFloat64(double v) {
  // std::to_chars would write inf or nan, whose letters would be collected as digits.
  if (!std::isfinite(v)) return ReferenceDecimal();
  return MakeFromShortest(ShortestByCharconv(v));
}

ReferenceDecimal ReferenceDecimal::FromFloat32(float v) {
  if (!std::isfinite(v)) return ReferenceDecimal();
  return MakeFromShortest(ShortestByCharconv(v));
}

ReferenceDecimal ReferenceDecimal::Add(const ReferenceDecimal& o) const {
  // Zero has exponent 0, so aligning it with 1 * 10^300 would build a 301-digit coefficient for
  // nothing.
  if (o.IsZero()) return *this;
  if (IsZero()) return o;
  if (exp_ == o.exp_) return ReferenceDecimal(mpz_class(coef_ + o.coef_), exp_);
  // The result takes the smaller exponent, so nothing is lost: 12 * 10^-1 + 3 * 10^1 becomes (12 +
  // 300) * 10^-1, or 31.2.
  if (exp_ < o.exp_) {
    return ReferenceDecimal(mpz_class(coef_ + o.coef_ * Pow10(static_cast<std::uint64_t>(o.exp_ - exp_))), exp_);
  }
  return ReferenceDecimal(mpz_class(coef_ * Pow10(static_cast<std::uint64_t>(exp_ - o.exp_)) + o.coef_), o.exp_);
}

ReferenceDecimal ReferenceDecimal::Sub(const ReferenceDecimal& o) const {
  ReferenceDecimal neg(mpz_class(-o.coef_), o.exp_);
  return Add(neg);
}

ReferenceDecimal ReferenceDecimal::Mul(const ReferenceDecimal& o) const {
  if (IsZero() || o.IsZero()) return ReferenceDecimal();
  return ReferenceDecimal(mpz_class(coef_ * o.coef_), exp_ + o.exp_);
}

ReferenceDecimal ReferenceDecimal::Div(const ReferenceDecimal& o) const {
  if (o.IsZero() || IsZero()) return ReferenceDecimal();
  // this / o = (c1 / c2) * 10^(e1 - e2); scaled so that the integer quotient
  // carries kDivisionPlaces decimals.
  std::int64_t shift = exp_ - o.exp_ + kDivisionPlaces;
  mpz_class n = coef_;
  mpz_class d = o.coef_;
  // For 1 / 3 the shift is 16, and 10^16 / 3 gives 3333333333333333 with exponent -16. A negative
  // shift scales the divisor, since cutting digits off the dividend would round twice.
  if (shift >= 0) {
    n *= Pow10(static_cast<std::uint64_t>(shift));
  } else {
    d *= Pow10(static_cast<std::uint64_t>(-shift));
  }
  return ReferenceDecimal(DivRoundHalfAway(n, d), -kDivisionPlaces);
}

ReferenceDecimal ReferenceDecimal::Round(std::int64_t places) const {
  if (IsZero() || exp_ >= -places) return *this;
  // A rounding place far above the number's digits gives zero without
  // building a huge power of ten.
  std::int64_t drop = -places - exp_;  // > 0 digits to remove
  // 123 at places -10 has 10 digits to drop, more than 3 + 1, and is far below half a unit. The
  // extra one leaves a margin, and closer cases go through the division.
  if (drop > DigitCount(coef_) + 1) return ReferenceDecimal();
  return ReferenceDecimal(DivRoundHalfAway(coef_, Pow10(static_cast<std::uint64_t>(drop))), -places);
}

double ReferenceDecimal::Float64() const {
  if (IsZero()) return 0.0;
  // Exact fast path: both operands are exactly representable, so one IEEE
  // multiplication or division rounds correctly.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // Coefficients up to 53 bits and powers up to 10^22 are exact doubles.
  if (mpz_sizeinbase(coef_.get_mpz_t(), 2) <= 53 && exp_ >= -22 && exp_ <= 22) {
    double c = coef_.get_d();
    return exp_ >= 0 ? c * kPow10[exp_] : c / kPow10[-exp_];
  }
  // Far outside the float range: no need to spell the number out.
  std::int64_t magnitude = DigitCount(coef_) + exp_;
  if (magnitude > 400) return Sign() * std::numeric_limits<double>::infinity();
  // The product keeps the sign, giving -0.0 for a negative number; the differential test compares
  // the bits.
  if (magnitude < -400) return Sign() * 0.0;
  std::string text = coef_.get_str();
  text += 'e';
  text += std::to_string(exp_);
  const char* begin = text.data();
  bool negative = *begin == '-';
  if (negative) ++begin;
  double v = 0;
  auto res = std::from_chars(begin, text.data() + text.size(), v);
  // Overflow and underflow share this error code and leave v unset, so the magnitude tells them
  // apart.
  if (res.ec == std::errc::result_out_of_range) {
    v = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -v : v;
}

int ReferenceDecimal::Cmp(const ReferenceDecimal& o) const {
  int sa = Sign();
  int sb = o.Sign();
  if (sa != sb || sa == 0) return sa < sb ? -1 : (sa > sb ? 1 : 0);
  int c;
  if (exp_ == o.exp_) {
    c = cmp(coef_, o.coef_);
  } else {
    // Same sign: compare magnitudes by order first to avoid huge scaling.
    std::int64_t ma = DigitCount(coef_) + exp_;
    std::int64_t mb = DigitCount(o.coef_) + o.exp_;
    if (ma != mb + 1 && mb != ma + 1 && ma != mb) {
      // mpz_sizeinbase may overstate by one, so only trust a gap of 2+.
      c = ma > mb ? 1 : -1;
      // Among negatives the larger magnitude is the smaller number, so the order flips. The scaled
      // comparisons below use signed coefficients and need no flip.
      return sa > 0 ? c : -c;
    }
    if (exp_ < o.exp_) {
      c = cmp(coef_, mpz_class(o.coef_ * Pow10(static_cast<std::uint64_t>(o.exp_ - exp_))));
    } else {
      c = cmp(mpz_class(coef_ * Pow10(static_cast<std::uint64_t>(exp_ - o.exp_))), o.coef_);
    }
  }
  // GMP promises only the sign of its comparison result, not -1 or 1.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string ReferenceDecimal::String() const {
  if (IsZero()) return "0";
  std::string digits = mpz_class(abs(coef_)).get_str();
  std::string out = Sign() < 0 ? "-" : "";
  if (exp_ >= 0) {
    out += digits;
    out.append(static_cast<std::size_t>(exp_), '0');
    return out;
  }
  auto frac = static_cast<std::size_t>(-exp_);
  // With no digits left for the integer part, zeros fill the gap: 5 * 10^-3 has one digit for
  // three places and gives 0.005.
  if (digits.size() <= frac) {
    out += "0.";
    out.append(frac - digits.size(), '0');
    out += digits;
  } else {
    out += digits.substr(0, digits.size() - frac);
    out += '.';
    out += digits.substr(digits.size() - frac);
  }
  // Trailing zeros of the fraction carry no value.
  while (out.back() == '0') out.pop_back();
  // The point stops the loop above, so zeros of the integer part survive: 100.0 is cut to "100."
  // and then to 100.
  if (out.back() == '.') out.pop_back();
  return out;
}

}  // namespace reference
}  // namespace decimal
