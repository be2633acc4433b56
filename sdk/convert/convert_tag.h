#ifndef SDK_CONVERT_CONVERT_TAG_H_
#define SDK_CONVERT_CONVERT_TAG_H_

// Applies a tag's configuration to one numeric reading: Value scales, rounds
// and multiplies it; Range checks the result against the tag's valid-range
// rule and says what to publish, what to keep aside and whether the result
// becomes the tag's previous value. All arithmetic is decimal; configured
// floats enter it in their shortest decimal form. The functions keep no
// state, never fail and are thread-safe.

#include <optional>
#include <string>

#include "sdk/decimal/decimal.h"
#include "sdk/entity/entity.h"

namespace convert {

// The outcome of a range rule for one reading.
struct RangeResult {
  // Value to publish under the tag's id; absent publishes nothing there.
  std::optional<double> newValue;
  // A failing value to publish aside (under "<tag id>__invalid").
  std::optional<double> rawValue;
  // Label of the condition that marked the value invalid; empty when none.
  std::string invalidType;
  // Whether newValue is to be stored as the tag's previous value.
  bool isSave = false;

  friend bool operator==(const RangeResult&, const RangeResult&) = default;
};

// Scales `raw` by the tag's TagValue (clamp, or linear map with
// extrapolation), then rounds to `fixed` places, then multiplies by `mod`.
decimal::Decimal Value(const entity::Tag& tagTemp, const decimal::Decimal& raw);

// Checks `raw` (the result of Value) against `tagRange`: the simple band when
// both bounds are set, else the valid or invalid conditions by method.
// `preVal` is the tag's previous stored value.
RangeResult Range(const std::optional<entity::Range>& tagRange,
                  const std::optional<decimal::Decimal>& preVal,
                  const std::optional<decimal::Decimal>& raw);

// Method "valid": the conditions describe the valid values. invalidType is
// always empty.
RangeResult conditions(const std::optional<entity::Range>& tagRange,
                       const std::optional<decimal::Decimal>& preVal,
                       const std::optional<decimal::Decimal>& raw);

// Method "invalid": the conditions describe the invalid values. The failing
// value kept aside (invalidValue) is returned in rawValue.
RangeResult invalidConditions(const std::optional<entity::Range>& tagRange,
                              const std::optional<decimal::Decimal>& preVal,
                              const std::optional<decimal::Decimal>& raw);

}  // namespace convert

#endif  // SDK_CONVERT_CONVERT_TAG_H_
