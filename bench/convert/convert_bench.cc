// Per-reading cost of the tag pipeline pieces: Value + Range for a typical
// tag, and the JSON encoding of a published point.

#include <benchmark/benchmark.h>

#include <string>

#include "sdk/convert/convert_tag.h"
#include "sdk/entity/json.h"

namespace {

entity::Tag TypicalTag() {
  entity::Tag tag;
  tag.ID = "temperature";
  tag.TagValue = entity::TagValue{0, 100, 0, 4095};
  tag.Fixed = 2;
  tag.Mod = 0.1;
  entity::Range range;
  range.Method = "valid";
  range.Conditions = std::vector<entity::RangeCondition>{
      {"number", "range", 0, 8, std::nullopt, true, ""},
  };
  range.Active = "boundary";
  range.InvalidAction = "save";
  tag.Range = range;
  return tag;
}

// The tag and the previous value are built once outside the loop, so the timing covers the
// conversion from double, Value and Range.
void BM_ValueRange(benchmark::State& state) {
  const entity::Tag tag = TypicalTag();
  double reading = 1234.5;
  std::optional<decimal::Decimal> pre = decimal::Decimal::FromFloat64(3.01);
  for (auto _ : state) {
    decimal::Decimal raw = decimal::Decimal::FromFloat64(reading);
    decimal::Decimal val = convert::Value(tag, raw);
    convert::RangeResult r = convert::Range(tag.Range, pre, val);
    benchmark::DoNotOptimize(r);
    // Varies the input between iterations: from 1234.5 it climbs by 1.5 to 4000.5, then restarts
    // at 0.25, so it stays inside the tag's 0 to 4095 span.
    reading = reading < 4000 ? reading + 1.5 : 0.25;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValueRange);

// The point is filled once, with ten fields from 12.5 to 15.83, so only the encoding is timed. One
// item in the reported rate is a whole point, not a field.
void BM_WritePointJson(benchmark::State& state) {
  entity::WritePoint p;
  p.ID = "device-0001";
  p.CID = "";
  p.Source = "device";
  entity::DynamicMap fields;
  for (int i = 0; i < 10; ++i) {
    fields.emplace("tag" + std::to_string(i), entity::Dynamic::Float64(12.5 + i * 0.37));
  }
  p.Fields = std::move(fields);
  p.UnixTime = 1700000000123;
  for (auto _ : state) {
    auto json = entity::ToJson(p);
    // Marks the result as used, so the compiler can't drop the encoding as dead work.
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritePointJson);

}  // namespace

BENCHMARK_MAIN();
