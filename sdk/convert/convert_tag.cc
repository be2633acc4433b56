/*
 * Scales a reading by a tag's settings, then judges a result against the tag's range rule. Range
 * settles a rule with both bounds itself and otherwise passes it to conditions or
 * invalidConditions according to the method. Both of those walk the condition list through
 * ConditionMatches, which derives the quantity to test and compares it in decimal. Only conditions
 * goes on to Boundary, which turns a broken limit back into a publishable reading. Absent input
 * travels as nullopt instead of raising an error.
 */
#include "sdk/convert/convert_tag.h"

#include <vector>

namespace convert {

using decimal::Decimal;

namespace {

Decimal D(double v) { return Decimal::FromFloat64(v); }

// Absence passes through, so an unset bound stays distinct from a bound of 0.
std::optional<Decimal> D(const std::optional<double>& v) {
  if (!v.has_value()) return std::nullopt;
  return D(*v);
}

// Built on first use and never freed, so the reference stays valid even during program exit.
const Decimal& Hundred() {
  static const Decimal* const kHundred = new Decimal(100);
  return *kHundred;
}

// Makes an absent list and an empty list look the same to callers. The reference may point into r,
// so r must outlive it and any pointer taken to an element.
const std::vector<entity::RangeCondition>& ConditionsOf(const entity::Range& r) {
  static const std::vector<entity::RangeCondition>* const kNone =
      new std::vector<entity::RangeCondition>();
  return r.Conditions.has_value() ? *r.Conditions : *kNone;
}

// (raw - pre) / pre * 100, the division rounded to 16 places.
Decimal Rate(const Decimal& raw, const Decimal& pre) { return (raw - pre) / pre * Hundred(); }

// pre * (percent / 100 + 1).
Decimal FromRate(const Decimal& pre, const Decimal& percent) {
  // Inverse of Rate: with pre 100 and percent 10 this is 100 * (0.1 + 1) = 110.
  return pre * (percent / Hundred() + Decimal(1));
}

// The quantity a condition tests, or nullopt when the condition is skipped.
std::optional<Decimal> CurrentValue(const entity::RangeCondition& c, const std::optional<Decimal>& preVal,
                                    const Decimal& raw) {
  if (c.Mode == entity::kConditionModeNumber) return raw;
  if (c.Mode == entity::kConditionModeDelta) {
    if (!preVal.has_value()) return std::nullopt;
    return raw - *preVal;
  }
  if (c.Mode == entity::kConditionModeRate) {
    // Decimal division by zero yields zero, so without this test a previous value of 0 would read
    // as a 0% change and could match.
    if (!preVal.has_value() || preVal->Float64() == 0) return std::nullopt;
    return Rate(raw, *preVal);
  }
  return std::nullopt;
}

// Less and greater are strict while range includes both ends: a limit of 5 rejects a reading of 5,
// a band of 0 to 5 accepts it. A condition lacking a limit it needs never matches.
bool Matches(const entity::RangeCondition& c, const Decimal& current) {
  if (c.Condition == entity::kConditionLess) {
    return c.Value.has_value() && current < D(*c.Value);
  }
  if (c.Condition == entity::kConditionGreater) {
    return c.Value.has_value() && current > D(*c.Value);
  }
  if (c.Condition == entity::kConditionRange) {
    return c.MinValue.has_value() && c.MaxValue.has_value() && D(*c.MinValue) <= current &&
           current <= D(*c.MaxValue);
  }
  return false;
}

// A skipped condition counts as no match, which leans towards invalid in conditions but towards
// valid in invalidConditions.
bool ConditionMatches(const entity::RangeCondition& c, const std::optional<Decimal>& preVal,
                      const Decimal& raw) {
  std::optional<Decimal> current = CurrentValue(c, preVal, raw);
  return current.has_value() && Matches(c, *current);
}

std::optional<double> ToFloat(const std::optional<Decimal>& v) {
  if (!v.has_value()) return std::nullopt;
  return v->Float64();
}

// The replacement "boundary" gives for an invalid value in method "valid".
std::optional<double> Boundary(const entity::RangeCondition* def, const std::optional<Decimal>& preVal,
                               const Decimal& raw, double value) {
  if (def == nullptr) return std::nullopt;
  const bool bound = def->Condition == entity::kConditionLess || def->Condition == entity::kConditionGreater;
  const bool band = def->Condition == entity::kConditionRange;
  // Tested before the modes, so an unknown condition gives nullopt even where a missing previous
  // value would otherwise return the reading.
  if (!bound && !band) return std::nullopt;
  const std::optional<Decimal> v = D(def->Value);
  const std::optional<Decimal> lo = D(def->MinValue);
  const std::optional<Decimal> hi = D(def->MaxValue);

  if (def->Mode == entity::kConditionModeNumber) {
    if (bound) return ToFloat(v);
    if (!lo || !hi) return std::nullopt;
    if (raw < *lo) return lo->Float64();
    if (raw > *hi) return hi->Float64();
    return std::nullopt;
  }
  if (def->Mode == entity::kConditionModeDelta) {
    if (!preVal.has_value()) return value;
    const Decimal& p = *preVal;
    if (bound) {
      if (!v) return std::nullopt;
      // Delta limits are differences, so the previous value is added back: limit 1 on a previous
      // value of 10 gives 11.
      return (*v + p).Float64();
    }
    if (!lo || !hi) return std::nullopt;
    Decimal d = raw - p;
    if (d < *lo) return (*lo + p).Float64();
    if (d > *hi) return (*hi + p).Float64();
    return std::nullopt;
  }
  if (def->Mode == entity::kConditionModeRate) {
    // Same guard as in CurrentValue. With no usable base the percentage cannot become a reading,
    // so the reading itself is returned.
    if (!preVal.has_value() || preVal->Float64() == 0) return value;
    const Decimal& p = *preVal;
    if (bound) {
      if (!v) return std::nullopt;
      return FromRate(p, *v).Float64();
    }
    if (!lo || !hi) return std::nullopt;
    Decimal r = Rate(raw, p);
    if (r < *lo) return FromRate(p, *lo).Float64();
    if (r > *hi) return FromRate(p, *hi).Float64();
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Decimal Value(const entity::Tag& tagTemp, const Decimal& raw) {
  Decimal val = raw;
  if (tagTemp.TagValue.has_value()) {
    const entity::TagValue& tv = *tagTemp.TagValue;
    std::optional<Decimal> min_raw = D(tv.MinRaw);
    std::optional<Decimal> max_raw = D(tv.MaxRaw);
    Decimal a = raw;
    // The next test looks at a, not raw, so the upper bound wins if the two are crossed.
    if (min_raw && raw < *min_raw) a = *min_raw;
    if (max_raw && a > *max_raw) a = *max_raw;
    // Equal raw bounds must take the clamp branch: division by zero yields zero, which would map
    // every reading to MinValue.
    if (min_raw && max_raw && tv.MinValue && tv.MaxValue && *max_raw != *min_raw) {
      // The map takes the unclamped reading, so readings outside the raw band
      // extrapolate.
      Decimal min_value = D(*tv.MinValue);
      val = (raw - *min_raw) / (*max_raw - *min_raw) * (D(*tv.MaxValue) - min_value) + min_value;
    } else {
      val = a;
    }
  }
  // Rounding comes before Mod, so the result may carry more places than Fixed: 1.25 with Fixed 1
  // and Mod 0.01 becomes 1.3, then 0.013.
  if (tagTemp.Fixed.has_value()) val = val.Round(*tagTemp.Fixed);
  if (tagTemp.Mod.has_value()) val = val * D(*tagTemp.Mod);
  return val;
}

RangeResult conditions(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                       const std::optional<Decimal>& raw) {
  RangeResult out;
  if (!raw.has_value()) return out;
  const double value = raw->Float64();
  if (!tagRange.has_value() || ConditionsOf(*tagRange).empty()) {
    out.newValue = value;
    out.isSave = true;
    return out;
  }
  const entity::Range& rule = *tagRange;
  const entity::RangeCondition* def = nullptr;
  for (const entity::RangeCondition& c : ConditionsOf(rule)) {
    // Recorded before the match test and overwritten by later defaults, so the last one in the
    // list reaches Boundary.
    if (c.DefaultCondition) def = &c;
    if (ConditionMatches(c, preVal, *raw)) {
      out.newValue = value;
      out.isSave = true;
      return out;
    }
  }
  // No condition matched: the value is invalid.
  if (rule.InvalidAction == entity::kInvalidActionSave) out.rawValue = value;
  // Set for every failing reading, including one whose action leaves newValue absent.
  out.isSave = true;
  if (rule.Active == entity::kActiveFixed) {
    out.newValue = rule.FixedValue;
  } else if (rule.Active == entity::kActiveLatest) {
    out.newValue = preVal.has_value() ? preVal->Float64() : value;
  } else if (rule.Active == entity::kActiveBoundary) {
    out.newValue = Boundary(def, preVal, *raw, value);
  }
  return out;
}

RangeResult invalidConditions(const std::optional<entity::Range>& tagRange,
                              const std::optional<Decimal>& preVal, const std::optional<Decimal>& raw) {
  RangeResult out;
  if (!raw.has_value()) return out;
  const double value = raw->Float64();
  if (!tagRange.has_value() || ConditionsOf(*tagRange).empty()) {
    out.newValue = value;
    out.isSave = true;
    return out;
  }
  const entity::Range& rule = *tagRange;
  const entity::RangeCondition* hit = nullptr;
  // The first match wins, so list order decides which InvalidType is reported.
  for (const entity::RangeCondition& c : ConditionsOf(rule)) {
    if (ConditionMatches(c, preVal, *raw)) {
      hit = &c;
      break;
    }
  }
  out.isSave = true;
  if (hit == nullptr) {
    out.newValue = value;
    return out;
  }
  out.invalidType = hit->InvalidType;
  if (rule.InvalidAction == entity::kInvalidActionSave) out.rawValue = value;
  // Any other action, boundary included, leaves newValue absent.
  if (rule.Active == entity::kActiveFixed) {
    out.newValue = rule.FixedValue;
  } else if (rule.Active == entity::kActiveLatest) {
    out.newValue = preVal.has_value() ? preVal->Float64() : value;
  }
  return out;
}

RangeResult Range(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                  const std::optional<Decimal>& raw) {
  RangeResult out;
  if (!raw.has_value()) return out;
  const double value = raw->Float64();
  // Unlike an empty condition list, a missing rule leaves isSave false.
  if (!tagRange.has_value()) {
    out.newValue = value;
    return out;
  }
  const entity::Range& rule = *tagRange;
  // Two bounds take precedence over Method; a single bound is ignored and the method runs.
  if (rule.MinValue.has_value() && rule.MaxValue.has_value()) {
    // Simple band: never stores a previous value, never keeps a value aside.
    Decimal lo = D(*rule.MinValue);
    Decimal hi = D(*rule.MaxValue);
    if (lo <= *raw && *raw <= hi) {
      out.newValue = value;
    } else if (rule.Active == entity::kActiveFixed) {
      out.newValue = rule.FixedValue.has_value() ? *rule.FixedValue : value;
    } else if (rule.Active == entity::kActiveLatest) {
      // With no previous value nothing is published, whereas conditions and invalidConditions fall
      // back to the reading.
      out.newValue = ToFloat(preVal);
    } else if (rule.Active == entity::kActiveDiscard) {
      // nothing published
    } else if (rule.Active == entity::kActiveBoundary) {
      if (*raw < lo) out.newValue = *rule.MinValue;
      if (*raw > hi) out.newValue = *rule.MaxValue;
    } else {
      // An unrecognised action lets the reading through here, while conditions publishes nothing
      // for it.
      out.newValue = value;
    }
    return out;
  }
  if (rule.Method == entity::kRangeMethodValid) return conditions(tagRange, preVal, raw);
  if (rule.Method == entity::kRangeMethodInvalid) return invalidConditions(tagRange, preVal, raw);
  out.newValue = value;
  return out;
}

}  // namespace convert
