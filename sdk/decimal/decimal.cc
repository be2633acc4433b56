#include "sdk/decimal/decimal.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "sdk/entity/float_text.h"

namespace decimal {

namespace {

static_assert(sizeof(long) == sizeof(std::int64_t), "mpz si conversions must carry an int64");

using Wide = __int128;
using UWide = unsigned __int128;

constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

// 10^0 .. 10^19, every power of ten below 2^64. A 64-bit coefficient times
// any of them stays below 2^127, so it fits a signed 128-bit integer.
constexpr int kMaxSmallShift = 19;
constexpr std::array<std::uint64_t, kMaxSmallShift + 1> kPow10U64 = [] {
  std::array<std::uint64_t, kMaxSmallShift + 1> t{};
  std::uint64_t p = 1;
  for (auto& e : t) {
    e = p;
    p *= 10;
  }
  return t;
}();

bool FitsInt64(Wide v) { return v >= kMin64 && v <= kMax64; }

UWide Magnitude(Wide v) { return v < 0 ? UWide(0) - static_cast<UWide>(v) : static_cast<UWide>(v); }

std::uint64_t Magnitude(std::int64_t v) {
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

mpz_class WideToMpz(Wide v) {
  UWide m = Magnitude(v);
  mpz_class z = static_cast<unsigned long>(static_cast<std::uint64_t>(m >> 64));
  z <<= 64;
  z += static_cast<unsigned long>(static_cast<std::uint64_t>(m));
  if (v < 0) z = -z;
  return z;
}

// q = n / d rounded half away from zero on magnitudes; d != 0.
UWide DivRoundHalfAwayU(UWide n, UWide d) {
  UWide q = n / d;
  UWide r = n % d;
  // 2r >= d, written so that it cannot overflow.
  if (r != 0 && r >= d - r) ++q;
  return q;
}

// Number of decimal digits of m > 0.
int DigitCountU64(std::uint64_t m) {
  int n = 1;
  while (n <= kMaxSmallShift && m >= kPow10U64[n]) ++n;
  return n;
}

// ---- GMP forms, used once a coefficient leaves 64 bits. ----

// 10^n for n >= 0. Powers up to 10^63 are cached.
const mpz_class& Pow10(std::uint64_t n) {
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
  thread_local mpz_class big;
  mpz_ui_pow_ui(big.get_mpz_t(), 10, n);
  return big;
}

// q = n / d rounded half away from zero; d != 0.
mpz_class DivRoundHalfAway(const mpz_class& n, const mpz_class& d) {
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
  if (sgn(r) != 0) {
    mpz_class twice = abs(r) * 2;
    if (mpz_cmpabs(twice.get_mpz_t(), d.get_mpz_t()) >= 0) {
      if ((sgn(n) < 0) != (sgn(d) < 0)) {
        q -= 1;
      } else {
        q += 1;
      }
    }
  }
  return q;
}

std::int64_t DigitCount(const mpz_class& v) {
  return static_cast<std::int64_t>(mpz_sizeinbase(v.get_mpz_t(), 10));
}

// The nearest float64 to text "<coefficient digits>e<exp>", with the
// coefficient's optional leading '-'.
double ParseScientific(std::string text, std::int64_t exp, std::int64_t magnitude) {
  text += 'e';
  text += std::to_string(exp);
  const char* begin = text.data();
  bool negative = *begin == '-';
  if (negative) ++begin;
  double v = 0;
  auto res = std::from_chars(begin, text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    v = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -v : v;
}

// Powers of ten that float64 holds exactly.
constexpr double kPow10F64[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kMaxExactPow10F64 = 22;
constexpr std::uint64_t kTwo53 = std::uint64_t{1} << 53;

}  // namespace

Decimal::Decimal(mpz_class coef, std::int64_t exp) : exp_(exp) {
  if (coef.fits_slong_p()) {
    coef_ = static_cast<std::int64_t>(coef.get_si());
  } else {
    coef_ = std::move(coef);
  }
  if (IsZero()) exp_ = 0;
}

Decimal Decimal::FromWide(Wide coef, std::int64_t exp) {
  if (FitsInt64(coef)) return Decimal(static_cast<std::int64_t>(coef), exp);
  return Decimal(WideToMpz(coef), exp);
}

mpz_class Decimal::BigCoef() const {
  if (const std::int64_t* c = Small()) return mpz_class(static_cast<long>(*c));
  return std::get<mpz_class>(coef_);
}

Decimal Decimal::Negated() const {
  if (const std::int64_t* c = Small()) return FromWide(-Wide(*c), exp_);
  return Decimal(mpz_class(-std::get<mpz_class>(coef_)), exp_);
}

namespace {

Decimal MakeFromShortest(const entity::ShortestDigits& s) {
  std::int64_t coef = 0;
  for (int i = 0; i < s.count; ++i) coef = coef * 10 + (s.digits[i] - '0');
  if (s.negative) coef = -coef;
  return Decimal(coef, static_cast<std::int64_t>(s.point) - s.count);
}

}  // namespace

Decimal Decimal::FromFloat64(double v) {
  if (!std::isfinite(v)) return Decimal();
  const entity::ShortestDecimal s = entity::ShortestDecimalOf(v);
  const auto c = static_cast<std::int64_t>(s.coefficient);  // at most 17 digits
  return Decimal(s.negative ? -c : c, s.exponent);
}

Decimal Decimal::FromFloat32(float v) {
  if (!std::isfinite(v)) return Decimal();
  return MakeFromShortest(entity::ShortestOf(v));
}

Decimal Decimal::Add(const Decimal& o) const {
  if (o.IsZero()) return *this;
  if (IsZero()) return o;
  const std::int64_t* a = Small();
  const std::int64_t* b = o.Small();
  if (a != nullptr && b != nullptr) {
    // Align to the smaller exponent; the scaled sum stays below 2^127.
    const Wide diff = Wide(exp_) - o.exp_;
    if (diff == 0) return FromWide(Wide(*a) + *b, exp_);
    if (diff > 0 && diff <= kMaxSmallShift) {
      return FromWide(Wide(*a) * kPow10U64[static_cast<int>(diff)] + *b, o.exp_);
    }
    if (diff < 0 && diff >= -kMaxSmallShift) {
      return FromWide(Wide(*a) + Wide(*b) * kPow10U64[static_cast<int>(-diff)], exp_);
    }
  }
  const mpz_class ca = BigCoef();
  const mpz_class cb = o.BigCoef();
  if (exp_ == o.exp_) return Decimal(mpz_class(ca + cb), exp_);
  if (exp_ < o.exp_) {
    return Decimal(mpz_class(ca + cb * Pow10(static_cast<std::uint64_t>(o.exp_ - exp_))), exp_);
  }
  return Decimal(mpz_class(ca * Pow10(static_cast<std::uint64_t>(exp_ - o.exp_)) + cb), o.exp_);
}

Decimal Decimal::Sub(const Decimal& o) const { return Add(o.Negated()); }

Decimal Decimal::Mul(const Decimal& o) const {
  if (IsZero() || o.IsZero()) return Decimal();
  const std::int64_t* a = Small();
  const std::int64_t* b = o.Small();
  // |a * b| <= 2^126.
  if (a != nullptr && b != nullptr) return FromWide(Wide(*a) * *b, exp_ + o.exp_);
  return Decimal(mpz_class(BigCoef() * o.BigCoef()), exp_ + o.exp_);
}

Decimal Decimal::Div(const Decimal& o) const {
  if (o.IsZero() || IsZero()) return Decimal();
  // this / o = (c1 / c2) * 10^(e1 - e2); scaled so that the integer quotient
  // carries kDivisionPlaces decimals.
  const Wide wide_shift = Wide(exp_) - o.exp_ + kDivisionPlaces;
  const std::int64_t* a = Small();
  const std::int64_t* b = o.Small();
  if (a != nullptr && b != nullptr && wide_shift >= -kMaxSmallShift && wide_shift <= kMaxSmallShift) {
    const int shift = static_cast<int>(wide_shift);
    UWide n = Magnitude(*a);
    UWide d = Magnitude(*b);
    if (shift >= 0) {
      n *= kPow10U64[shift];
    } else {
      d *= kPow10U64[-shift];
    }
    // q <= n < 2^127, so its negation fits as well.
    const auto q = static_cast<Wide>(DivRoundHalfAwayU(n, d));
    return FromWide((*a < 0) != (*b < 0) ? -q : q, -kDivisionPlaces);
  }
  const std::int64_t shift = exp_ - o.exp_ + kDivisionPlaces;
  mpz_class n = BigCoef();
  mpz_class d = o.BigCoef();
  if (shift >= 0) {
    n *= Pow10(static_cast<std::uint64_t>(shift));
  } else {
    d *= Pow10(static_cast<std::uint64_t>(-shift));
  }
  return Decimal(DivRoundHalfAway(n, d), -kDivisionPlaces);
}

Decimal Decimal::Round(std::int64_t places) const {
  // Rounding to a multiple of 10^(2^63) is beyond any representable
  // exponent; treat it as the nearest one that is.
  if (places == kMin64) places = -kMax64;
  const Wide drop = -Wide(places) - exp_;  // digits to remove when > 0
  if (IsZero() || drop <= 0) return *this;
  if (const std::int64_t* c = Small()) {
    // |c| < 10^19, so from 20 dropped digits on even half a unit is out of
    // reach and the result is zero.
    if (drop > kMaxSmallShift) return Decimal();
    const std::uint64_t q = static_cast<std::uint64_t>(
        DivRoundHalfAwayU(Magnitude(*c), kPow10U64[static_cast<int>(drop)]));
    // q <= 2^63 / 10 + 1.
    const auto sq = static_cast<std::int64_t>(q);
    return Decimal(*c < 0 ? -sq : sq, -places);
  }
  // A rounding place far above the number's digits gives zero without
  // building a huge power of ten.
  const mpz_class& coef = std::get<mpz_class>(coef_);
  if (drop > DigitCount(coef) + 1) return Decimal();
  return Decimal(DivRoundHalfAway(coef, Pow10(static_cast<std::uint64_t>(drop))), -places);
}

double Decimal::Float64() const {
  if (IsZero()) return 0.0;
  if (const std::int64_t* c = Small()) {
    std::uint64_t m = Magnitude(*c);
    std::int64_t e = exp_;
    // Trailing zeros carry no value; without them the coefficient fits the
    // exact path more often (a quotient with 16 places often ends in zeros).
    while (m % 10 == 0 && e < kMaxExactPow10F64) {
      m /= 10;
      ++e;
    }
    // Exact fast path: both operands are exactly representable, so one IEEE
    // multiplication or division rounds correctly.
    if (m <= kTwo53 && e >= -kMaxExactPow10F64 && e <= kMaxExactPow10F64) {
      const double x = static_cast<double>(m);
      const double v = e >= 0 ? x * kPow10F64[e] : x / kPow10F64[-e];
      return *c < 0 ? -v : v;
    }
    // Far outside the float range: no need to spell the number out.
    const std::int64_t magnitude = DigitCountU64(m) + e;
    if (magnitude > 400) return Sign() * std::numeric_limits<double>::infinity();
    if (magnitude < -400) return Sign() * 0.0;
    char buf[24];
    char* p = buf;
    if (*c < 0) *p++ = '-';
    p = std::to_chars(p, buf + sizeof(buf), m).ptr;
    return ParseScientific(std::string(buf, p), e, magnitude);
  }
  const mpz_class& coef = std::get<mpz_class>(coef_);
  // A coefficient beyond 64 bits never takes the exact path.
  std::int64_t magnitude = DigitCount(coef) + exp_;
  if (magnitude > 400) return Sign() * std::numeric_limits<double>::infinity();
  if (magnitude < -400) return Sign() * 0.0;
  return ParseScientific(coef.get_str(), exp_, magnitude);
}

int Decimal::Cmp(const Decimal& o) const {
  int sa = Sign();
  int sb = o.Sign();
  if (sa != sb || sa == 0) return sa < sb ? -1 : (sa > sb ? 1 : 0);
  const std::int64_t* a = Small();
  const std::int64_t* b = o.Small();
  if (a != nullptr && b != nullptr) {
    const Wide diff = Wide(exp_) - o.exp_;
    if (diff == 0) return *a < *b ? -1 : (*a > *b ? 1 : 0);
    if (diff > kMaxSmallShift || diff < -kMaxSmallShift) {
      // Both magnitudes are below 10^19, so 20 or more places of exponent
      // decide it: the larger exponent has the larger magnitude.
      const int c = diff > 0 ? 1 : -1;
      return sa > 0 ? c : -c;
    }
    const Wide x = diff > 0 ? Wide(*a) * kPow10U64[static_cast<int>(diff)] : Wide(*a);
    const Wide y = diff < 0 ? Wide(*b) * kPow10U64[static_cast<int>(-diff)] : Wide(*b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const mpz_class ca = BigCoef();
  const mpz_class cb = o.BigCoef();
  int c;
  if (exp_ == o.exp_) {
    c = cmp(ca, cb);
  } else {
    // Same sign: compare magnitudes by order first to avoid huge scaling.
    std::int64_t ma = DigitCount(ca) + exp_;
    std::int64_t mb = DigitCount(cb) + o.exp_;
    if (ma != mb + 1 && mb != ma + 1 && ma != mb) {
      // mpz_sizeinbase may overstate by one, so only trust a gap of 2+.
      c = ma > mb ? 1 : -1;
      return sa > 0 ? c : -c;
    }
    if (exp_ < o.exp_) {
      c = cmp(ca, mpz_class(cb * Pow10(static_cast<std::uint64_t>(o.exp_ - exp_))));
    } else {
      c = cmp(mpz_class(ca * Pow10(static_cast<std::uint64_t>(exp_ - o.exp_))), cb);
    }
  }
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string Decimal::String() const {
  if (IsZero()) return "0";
  std::string digits;
  if (const std::int64_t* c = Small()) {
    char buf[24];
    digits.assign(buf, std::to_chars(buf, buf + sizeof(buf), Magnitude(*c)).ptr);
  } else {
    digits = mpz_class(abs(std::get<mpz_class>(coef_))).get_str();
  }
  std::string out = Sign() < 0 ? "-" : "";
  if (exp_ >= 0) {
    out += digits;
    out.append(static_cast<std::size_t>(exp_), '0');
    return out;
  }
  auto frac = static_cast<std::size_t>(-exp_);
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
  if (out.back() == '.') out.pop_back();
  return out;
}

}  // namespace decimal
