#ifndef SDK_DECIMAL_DECIMAL_H_
#define SDK_DECIMAL_DECIMAL_H_

#include <compare>
#include <cstdint>
#include <string>
#include <variant>

#include <gmpxx.h>

namespace decimal {

// Decimal is an arbitrary-precision decimal number: an unbounded integer
// coefficient times a power of ten. Addition, subtraction, multiplication
// and comparison are exact; division and rounding round half away from zero.
// Tag values are computed on it so that configured bounds such as 0.1 are
// exactly 0.1.
//
// A coefficient that fits in 64 bits is kept in a machine integer and the
// arithmetic on it runs in 128-bit integers; GMP takes over only when a
// result leaves that range. The two representations give identical results.
//
// A Decimal is a value; thread-compatible.
class Decimal {
 public:
  // Zero.
  Decimal() = default;
  // coefficient * 10^exponent.
  explicit Decimal(std::int64_t coefficient, std::int64_t exponent = 0)
      : coef_(coefficient), exp_(coefficient == 0 ? 0 : exponent) {}

  // The decimal with the fewest significant digits that reads back to `v`
  // (the float 0.1 becomes exactly 0.1). A non-finite `v` gives zero;
  // callers reject NaN and infinities before converting.
  static Decimal FromFloat64(double v);
  // The same at 32-bit width (the float32 0.1 becomes 0.1).
  static Decimal FromFloat32(float v);

  Decimal Add(const Decimal& o) const;
  Decimal Sub(const Decimal& o) const;
  Decimal Mul(const Decimal& o) const;
  // The quotient rounded to kDivisionPlaces decimal places, ties away from
  // zero. Division by zero gives zero (no caller divides by zero; the value
  // is defined so that no input can crash the process).
  Decimal Div(const Decimal& o) const;
  static constexpr int kDivisionPlaces = 16;

  // Rounded to `places` decimal places, ties away from zero; a negative
  // `places` rounds to a multiple of 10^-places.
  Decimal Round(std::int64_t places) const;

  // The nearest float64 (ties to even); ±Inf beyond the float range.
  double Float64() const;

  // -1, 0 or 1.
  int Cmp(const Decimal& o) const;
  int Sign() const {
    if (const std::int64_t* c = Small()) return (*c > 0) - (*c < 0);
    return sgn(std::get<mpz_class>(coef_));
  }
  bool IsZero() const { return Sign() == 0; }

  // Plain decimal notation without exponent: "1.25", "-0.001", "1240".
  std::string String() const;

  friend Decimal operator+(const Decimal& a, const Decimal& b) { return a.Add(b); }
  friend Decimal operator-(const Decimal& a, const Decimal& b) { return a.Sub(b); }
  friend Decimal operator*(const Decimal& a, const Decimal& b) { return a.Mul(b); }
  friend Decimal operator/(const Decimal& a, const Decimal& b) { return a.Div(b); }
  friend bool operator==(const Decimal& a, const Decimal& b) { return a.Cmp(b) == 0; }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    int c = a.Cmp(b);
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }

 private:
  // Takes the machine integer form when `coef` fits in it.
  Decimal(mpz_class coef, std::int64_t exp);
  static Decimal FromWide(__int128 coef, std::int64_t exp);

  const std::int64_t* Small() const { return std::get_if<std::int64_t>(&coef_); }
  // The coefficient as a GMP integer, whichever form holds it.
  mpz_class BigCoef() const;
  Decimal Negated() const;

  // Value is coef_ * 10^exp_. The coefficient is an int64 whenever it fits
  // in one, so an mpz_class coefficient is always outside the int64 range.
  // Zero always has exponent 0.
  std::variant<std::int64_t, mpz_class> coef_;
  std::int64_t exp_ = 0;
};

}  // namespace decimal

#endif  // SDK_DECIMAL_DECIMAL_H_
