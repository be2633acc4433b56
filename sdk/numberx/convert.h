#ifndef SDK_NUMBERX_CONVERT_H_
#define SDK_NUMBERX_CONVERT_H_

// Coercion of dynamic scalar values into text, a float, an integer or a 1/0
// truth value. Every function is pure and thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/entity/dynamic.h"
#include "sdk/errors/result.h"

namespace numberx {

// Names a target value type: "string", "boolean", "integer" or "float".
// Any other text is kept as given and names no type.
class FieldType {
 public:
  FieldType() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a field type is its text.
  FieldType(std::string_view name) : name_(name) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  FieldType(const char* name) : name_(name) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  FieldType(const std::string& name) : name_(name) {}

  const std::string& name() const { return name_; }
  // The same word for the four known names, "UNKNOWN" for any other text.
  std::string_view String() const;

 private:
  std::string name_;
};

inline constexpr std::string_view kFieldTypeString = "string";
inline constexpr std::string_view kFieldTypeBoolean = "boolean";
inline constexpr std::string_view kFieldTypeInteger = "integer";
inline constexpr std::string_view kFieldTypeFloat = "float";

// Brings `v` into the form `valueType` names: text (GetString), integer 1/0
// (GetBool), integer (GetInt) or float64 (GetFloat). With any other name text
// is returned unchanged and every numeric kind and flag as float64. A
// reference is followed one level first; a reference to nothing and an absent
// value are treated as unsupported kinds.
errors::Result<entity::Dynamic> GetValueByType(const FieldType& valueType, const entity::Dynamic& v);

// Text of a scalar: integers in decimal, flags as "1"/"0", floats in
// fixed-point notation with the fewest digits that identify the value.
errors::Result<std::string> GetString(const entity::Dynamic& v);

// Float of a scalar; text is parsed (sign, exponent, hexadecimal floats,
// inf/infinity/nan in any letter case).
errors::Result<double> GetFloat(const entity::Dynamic& v);

// Integer of a scalar. Floats are truncated toward zero. A float that is NaN
// or outside the signed 64-bit range, and an unsigned value of 2^63 or more,
// fail with the conversion error ("... value out of range") rather than
// producing a wrapped or undefined result.
errors::Result<std::int64_t> GetInt(const entity::Dynamic& v);

// 1 or 0 (an integer) for a scalar: non-zero numbers (NaN included) are 1,
// the texts "true" and "false" are 1 and 0, other text is parsed as a float.
errors::Result<std::int64_t> GetBool(const entity::Dynamic& v);

// Parses text as a 64-bit float the way GetFloat does; the error is the
// parser's own text ("parsing \"x\": invalid syntax", "... value out of
// range").
errors::Result<double> ParseFloat(std::string_view text);

// Parses base-10 signed 64-bit integer text (optional sign, digits only).
errors::Result<std::int64_t> ParseInt(std::string_view text);

}  // namespace numberx

#endif  // SDK_NUMBERX_CONVERT_H_
