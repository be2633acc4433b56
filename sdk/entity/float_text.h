#ifndef SDK_ENTITY_FLOAT_TEXT_H_
#define SDK_ENTITY_FLOAT_TEXT_H_

// Text forms of floats that read back to the same value with the fewest
// significant digits. Shared by the JSON writer, number coercion and the
// decimal type so that every place agrees on "the shortest form".

#include <cstdint>
#include <string>

namespace entity {

// The shortest significant digits of a finite float: the value is
// (negative ? -1 : 1) * 0.d1d2...dn * 10^point. Zero has digits "0" and
// point 1.
struct ShortestDigits {
  bool negative = false;
  char digits[24] = {};
  int count = 0;
  int point = 0;
};

// Requires a finite value.
ShortestDigits ShortestOf(double v);
ShortestDigits ShortestOf(float v);

// The same shortest form as an integer and a power of ten:
// (negative ? -1 : 1) * coefficient * 10^exponent, the coefficient without
// trailing zeros (at most 17 digits). Zero is 0 * 10^0. Requires a finite
// value; for callers that compute on the number rather than print it.
struct ShortestDecimal {
  bool negative = false;
  std::uint64_t coefficient = 0;
  int exponent = 0;
};
ShortestDecimal ShortestDecimalOf(double v);

// Appends the JSON form of a finite float: plain decimal notation (13, 0.1,
// no point for a whole number), exponent notation when |v| < 1e-6 or
// |v| >= 1e21 (1e-7, 1.5e+21). The float32 overload applies the thresholds
// at 32-bit width. Non-finite values must be rejected by the caller.
void AppendJsonFloat(std::string* out, double v);
void AppendJsonFloat(std::string* out, float v);

// Fixed-point notation, never an exponent, with the fewest digits that
// identify the value (1e21 is a 1 and 21 zeros). "NaN", "+Inf" and "-Inf"
// for the non-finite values.
std::string FixedText(double v);
std::string FixedText(float v);

}  // namespace entity

#endif  // SDK_ENTITY_FLOAT_TEXT_H_
