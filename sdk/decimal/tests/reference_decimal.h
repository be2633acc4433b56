#ifndef SDK_DECIMAL_TESTS_REFERENCE_DECIMAL_H_
#define SDK_DECIMAL_TESTS_REFERENCE_DECIMAL_H_

// The straightforward all-GMP decimal that Decimal's 64-bit fast paths must
// agree with, result for result. Test-only: every operation allocates, which
// is exactly what the production type avoids.

#include <cstdint>
#include <string>

#include <gmpxx.h>

namespace decimal {
namespace reference {

// Thread-compatible value type with the operations and contracts of Decimal.
class ReferenceDecimal {
 public:
  ReferenceDecimal() = default;
  explicit ReferenceDecimal(std::int64_t coefficient, std::int64_t exponent = 0);

  static ReferenceDecimal FromFloat64(double v);
  static ReferenceDecimal FromFloat32(float v);

  ReferenceDecimal Add(const ReferenceDecimal& o) const;
  ReferenceDecimal Sub(const ReferenceDecimal& o) const;
  ReferenceDecimal Mul(const ReferenceDecimal& o) const;
  ReferenceDecimal Div(const ReferenceDecimal& o) const;
  static constexpr int kDivisionPlaces = 16;
  ReferenceDecimal Round(std::int64_t places) const;
  double Float64() const;
  int Cmp(const ReferenceDecimal& o) const;
  int Sign() const { return sgn(coef_); }
  bool IsZero() const { return Sign() == 0; }
  std::string String() const;

 private:
  ReferenceDecimal(mpz_class coef, std::int64_t exp);

  mpz_class coef_;
  std::int64_t exp_ = 0;
};

}  // namespace reference
}  // namespace decimal

#endif  // SDK_DECIMAL_TESTS_REFERENCE_DECIMAL_H_
