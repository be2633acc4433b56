/*
 * Table-driven tests that pin down how readings are scaled, judged and replaced. The Value table
 * compares exact decimal text, the Range table compares whole RangeResult objects, and the
 * boundary tests call conditions directly to look at the replacement value. Small builders fill
 * the entity structs so that a row shows only what matters to it. The tables run row by row under
 * SCOPED_TRACE, so a failure names its row, and no state passes between tests.
 */
#include "sdk/convert/convert_tag.h"

#include <gtest/gtest.h>

namespace convert {
namespace {

using decimal::Decimal;
using entity::RangeCondition;

Decimal D(double v) { return Decimal::FromFloat64(v); }
// Converts to an empty optional of whatever type the field has, which keeps the rows short.
constexpr std::nullopt_t kNone = std::nullopt;

TEST(ValueTest, ScaleFixedMod) {
  struct Case {
    const char* name;
    entity::Tag tag;
    double raw;
    // Text rather than a double, so a binary rounding error cannot hide: 3 * 0.1 must print as
    // 0.3, where double arithmetic gives 0.30000000000000004.
    const char* want;
  };
  // The order is MinValue, MaxValue, MinRaw, MaxRaw: 50 in the raw band 0 to 100 maps to 5 in 0 to
  // 10.
  entity::TagValue full{0, 10, 0, 100};
  // One missing bound turns the linear map off, leaving the clamp to 0 to 100, so 150 becomes 100
  // and -3 becomes 0.
  entity::TagValue no_min_value{kNone, 10, 0, 100};
  // The raw band has no width, so 7 is clamped to 5 instead of being mapped through a division by
  // zero.
  entity::TagValue flat{0, 10, 5, 5};
  // The fourth and fifth tag fields are Fixed and Mod. With 1 and 10, 1.25 rounds to 1.3 and gives
  // 13; multiplying first would give 12.5. Fixed -1 rounds to tens, and the tie 1235 goes away
  // from zero to 1240.
  const Case kCases[] = {
      {"scale", {"t", "", full, kNone, kNone, kNone}, 50, "5"},
      {"extrapolate", {"t", "", full, kNone, kNone, kNone}, 150, "15"},
      {"extrapolate below", {"t", "", full, kNone, kNone, kNone}, -10, "-1"},
      {"clamp high", {"t", "", no_min_value, kNone, kNone, kNone}, 150, "100"},
      {"clamp low", {"t", "", no_min_value, kNone, kNone, kNone}, -3, "0"},
      {"flat band", {"t", "", flat, kNone, kNone, kNone}, 7, "5"},
      {"thirds", {"t", "", entity::TagValue{0, 1, 0, 3}, kNone, kNone, kNone}, 1, "0.3333333333333333"},
      {"fixed then mod", {"t", "", kNone, 1, 10, kNone}, 1.25, "13"},
      {"fixed -1 tie", {"t", "", kNone, -1, kNone, kNone}, 1235, "1240"},
      {"fixed -1", {"t", "", kNone, -1, kNone, kNone}, 1234, "1230"},
      {"mod after fixed", {"t", "", kNone, 1, 0.01, kNone}, 1.25, "0.013"},
      {"exact tenth", {"t", "", kNone, kNone, 0.1, kNone}, 3, "0.3"},
      {"nothing", {"t", "", kNone, kNone, kNone, kNone}, 2.5, "2.5"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Value(c.tag, D(c.raw)).String(), c.want);
  }
}

// The method, the condition and the save action are decoys. If Range ran the method, isSave would
// be true and failing readings would appear in rawValue, so the rows using R's defaults would
// fail.
entity::Range Band(const char* active, std::optional<double> fixed = kNone) {
  entity::Range r;
  r.MinValue = 0;
  r.MaxValue = 10;
  r.Method = "valid";  // ignored: both bounds are set
  r.Conditions = std::vector<RangeCondition>{{"number", "less", kNone, kNone, -100, false, ""}};
  r.Active = active;
  r.FixedValue = fixed;
  r.InvalidAction = "save";
  return r;
}

// MinValue and MaxValue stay unset, which is what makes Range dispatch on the method.
entity::Range Rule(const char* method, std::vector<RangeCondition> conds, const char* active,
                   const char* action = "", std::optional<double> fixed = kNone) {
  entity::Range r;
  r.Method = method;
  r.Conditions = std::move(conds);
  r.Active = active;
  r.InvalidAction = action;
  r.FixedValue = fixed;
  return r;
}

// The limits come in the order min, max, value; less and greater read only value, range only min
// and max. Setting def makes the condition the one Boundary works from.
RangeCondition Cond(const char* mode, const char* cond, std::optional<double> min, std::optional<double> max,
                    std::optional<double> value, bool def = false, const char* type = "") {
  return RangeCondition{mode, cond, min, max, value, def, type};
}

// The defaults describe what the simple band returns: nothing kept aside, no label, isSave false.
// Rows that go through a condition list must pass save as true.
RangeResult R(std::optional<double> nv, std::optional<double> rv = kNone, const char* type = "",
              bool save = false) {
  return RangeResult{nv, rv, type, save};
}

TEST(RangeTest, Cases) {
  struct Case {
    const char* name;
    std::optional<entity::Range> rule;
    std::optional<double> pre;
    std::optional<double> raw;
    RangeResult want;
  };
  const auto valid_less5 = Rule("valid", {Cond("number", "less", kNone, kNone, 5)}, "discard", "save");
  // With a previous value of 100, a reading of 120 is +20% and is pulled back to 110, and 80 is
  // pulled up to 90. With a previous value of 0 or none the condition is skipped and the reading
  // 95 is published.
  const auto rate_band =
      Rule("valid", {Cond("rate", "range", -10, 10, kNone, true)}, "boundary");
  const auto invalid_high =
      Rule("invalid", {Cond("number", "greater", kNone, kNone, 100, false, "high")}, "discard", "save");
  // Has a lower bound only, so the simple band does not apply and the method runs. The expected
  // isSave of true proves that path was taken.
  const auto min_only = [] {
    auto r = Rule("valid", {Cond("number", "less", kNone, kNone, 5)}, "discard");
    r.MinValue = 0;
    return r;
  }();
  // Action names are case-sensitive, so "Boundary" counts as unknown and the band lets 12 through.
  // Latest without a previous value gives nothing in the band rows but the reading itself in the
  // condition rows.
  const Case kCases[] = {
      {"absent raw", Band("fixed"), 1, kNone, R(kNone)},
      {"no rule", kNone, kNone, 3, R(3)},
      {"band inside", Band("boundary"), kNone, 10, R(10)},
      {"band boundary high", Band("boundary"), kNone, 12, R(10)},
      {"band boundary low", Band("boundary"), kNone, -1, R(0)},
      {"band latest no pre", Band("latest"), kNone, 12, R(kNone)},
      {"band latest pre", Band("latest"), 4, 12, R(4)},
      {"band fixed none", Band("fixed"), kNone, 12, R(12)},
      {"band fixed", Band("fixed", 7), kNone, 12, R(7)},
      {"band discard", Band("discard"), kNone, 12, R(kNone)},
      {"band other", Band("Boundary"), kNone, 12, R(12)},
      {"band exact tenth", [] { auto r = Band("discard"); r.MaxValue = 0.3; return r; }(), kNone, 0.3, R(0.3)},
      {"valid ok", valid_less5, kNone, 3, R(3, kNone, "", true)},
      {"valid fails", valid_less5, kNone, 7, R(kNone, 7, "", true)},
      {"rate boundary", rate_band, 100, 120, R(110, kNone, "", true)},
      {"rate boundary low", rate_band, 100, 80, R(90, kNone, "", true)},
      {"rate valid", rate_band, 100, 95, R(95, kNone, "", true)},
      {"rate zero pre", rate_band, 0, 95, R(95, kNone, "", true)},
      {"rate no pre", rate_band, kNone, 95, R(95, kNone, "", true)},
      {"invalid high", invalid_high, kNone, 150, R(kNone, 150, "high", true)},
      {"invalid ok", invalid_high, kNone, 50, R(50, kNone, "", true)},
      {"invalid boundary", Rule("invalid", {Cond("number", "greater", kNone, kNone, 100)}, "boundary"), kNone,
       150, R(kNone, kNone, "", true)},
      {"invalid latest", Rule("invalid", {Cond("number", "greater", kNone, kNone, 100)}, "latest"), 3, 150,
       R(3, kNone, "", true)},
      {"invalid latest no pre", Rule("invalid", {Cond("number", "greater", kNone, kNone, 100)}, "latest"),
       kNone, 150, R(150, kNone, "", true)},
      {"min only runs method", min_only, kNone, 7, R(kNone, kNone, "", true)},
      {"unknown method", Rule("other", {Cond("number", "less", kNone, kNone, 5)}, "discard"), kNone, 7, R(7)},
      {"valid empty list", Rule("valid", {}, "discard"), kNone, 7, R(7, kNone, "", true)},
      {"valid fixed", Rule("valid", {Cond("number", "less", kNone, kNone, 5)}, "fixed", "", 1), kNone, 7,
       R(1, kNone, "", true)},
      {"valid fixed none", Rule("valid", {Cond("number", "less", kNone, kNone, 5)}, "fixed"), kNone, 7,
       R(kNone, kNone, "", true)},
      {"valid latest no pre", Rule("valid", {Cond("number", "less", kNone, kNone, 5)}, "latest"), kNone, 7,
       R(7, kNone, "", true)},
      {"valid other active", Rule("valid", {Cond("number", "less", kNone, kNone, 5)}, ""), kNone, 7,
       R(kNone, kNone, "", true)},
      {"range without max never matches", Rule("valid", {Cond("number", "range", 0, kNone, kNone)}, "latest"), 2,
       5, R(2, kNone, "", true)},
      {"less is strict", Rule("valid", {Cond("number", "less", kNone, kNone, 5)}, "discard"), kNone, 5,
       R(kNone, kNone, "", true)},
      {"delta matches", Rule("valid", {Cond("delta", "less", kNone, kNone, 1)}, "discard"), 10, 10.5,
       R(10.5, kNone, "", true)},
      {"delta skipped without pre", Rule("valid", {Cond("delta", "less", kNone, kNone, 1)}, "discard"), kNone,
       10.5, R(kNone, kNone, "", true)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Left empty unless the row sets them, so an absent input reaches Range as nullopt and not as
    // zero.
    std::optional<Decimal> pre, raw;
    if (c.pre) pre = D(*c.pre);
    if (c.raw) raw = D(*c.raw);
    // Compares all four fields, so rawValue, invalidType and isSave are checked even where a row
    // leaves them at their defaults.
    EXPECT_EQ(Range(c.rule, pre, raw), c.want);
  }
}

TEST(RangeTest, BoundaryTable) {
  struct Case {
    const char* name;
    RangeCondition def;
    std::optional<double> pre;
    double raw;
    std::optional<double> want;
  };
  // Limits are turned back into readings: delta -1 on 10 gives 9, and 0.1% on 1000 gives exactly
  // 1001. The unknown condition row has no previous value on purpose, since the fallback to the
  // reading, 12, must not be reached.
  const Case kCases[] = {
      {"number less", Cond("number", "less", kNone, kNone, 5, true), kNone, 7, 5},
      {"number greater no value", Cond("number", "greater", kNone, kNone, kNone, true), kNone, 7, kNone},
      {"number range high", Cond("number", "range", 0, 5, kNone, true), kNone, 7, 5},
      {"number range low", Cond("number", "range", 10, 20, kNone, true), kNone, 7, 10},
      {"delta less", Cond("delta", "less", kNone, kNone, 1, true), 10, 12, 11},
      {"delta less no pre", Cond("delta", "less", kNone, kNone, 1, true), kNone, 12, 12},
      {"delta range high", Cond("delta", "range", -1, 1, kNone, true), 10, 12, 11},
      {"delta range low", Cond("delta", "range", -1, 1, kNone, true), 10, 8, 9},
      {"rate greater", Cond("rate", "greater", kNone, kNone, 50, true), 10, 12, 15},
      {"rate less tenth", Cond("rate", "less", kNone, kNone, 0.1, true), 1000, 2000, 1001},
      {"unknown mode", Cond("ratio", "range", -1, 1, kNone, true), 10, 12, kNone},
      {"unknown condition", Cond("delta", "between", -1, 1, kNone, true), kNone, 12, kNone},
      {"no default", Cond("number", "less", kNone, kNone, 5, false), kNone, 7, kNone},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The default condition comes first and does not match the reading; the
    // second never matches, so the value is invalid and the boundary step
    // uses the default.
    auto rule = Rule("valid", {c.def, Cond("number", "less", kNone, kNone, -1e9)}, "boundary");
    std::optional<Decimal> pre;
    if (c.pre) pre = D(*c.pre);
    RangeResult got = conditions(rule, pre, D(c.raw));
    EXPECT_EQ(got.newValue, c.want);
    // Holds for the rows that expect no value too, because conditions sets the flag before it
    // picks the action.
    EXPECT_TRUE(got.isSave);
  }
}

// The reading 7 is below neither limit, so both defaults are visited and the second overwrites the
// first; the result is 2, not 1.
TEST(RangeTest, LaterDefaultReplacesEarlier) {
  auto rule = Rule("valid",
                   {Cond("number", "less", kNone, kNone, 1, true), Cond("number", "less", kNone, kNone, 2, true)},
                   "boundary");
  EXPECT_EQ(conditions(rule, kNone, D(7)).newValue, 2);
}

}  // namespace
}  // namespace convert
