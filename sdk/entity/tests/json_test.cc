/*
 * Pins the exact text that records, dynamic values and floats turn into, and what reading JSON
 * back yields, error messages included. Most cases sit in tables of input and expected string,
 * with SCOPED_TRACE naming the failing row. Because whole strings are compared, a change in key
 * order, null handling or number format fails a test. Two records declared in a separate namespace
 * go through the same field-visiting code as the entity records, which shows that it is not tied
 * to entity's own types.
 */
#include "sdk/entity/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "sdk/entity/float_text.h"
#include "sdk/entity/json_fields.h"
#include "sdk/entity/json_record.h"

// A record of another module: a tag with the tag's keys at its own level,
// a note and a nested list of its own records.
namespace other {

struct Note {
  std::string Text;  // text

  friend bool operator==(const Note&, const Note&) = default;
};
// Pairs a JSON key with a member; reading and writing both rely on this one list, so the two
// directions cannot disagree about the key.
ENTITY_VISIT(Note) { v("text", r.Text); }

// Deriving from Tag lets the inherited members be visited as part of this record. The defaulted
// comparison covers the Tag base as well as Notes.
struct NotedTag : entity::Tag {
  std::vector<Note> Notes;  // notes

  friend bool operator==(const NotedTag&, const NotedTag&) = default;
};
ENTITY_VISIT(NotedTag) {
  // Visits the Tag members on the same record before notes, and the order of these calls is the
  // order of the keys in the output.
  entity::json_record::EmbedFields<entity::Tag>(r, v);
  v("notes", r.Notes);
}

}  // namespace other

namespace entity {
namespace {

// Returns the text of one double, so that the table below can compare it directly; AppendJsonFloat
// itself only appends to a string.
std::string Json(double v) {
  std::string out;
  AppendJsonFloat(&out, v);
  return out;
}

TEST(FloatTextTest, JsonFloatForm) {
  struct Case {
    double in;
    const char* want;
  };
  // The rows bracket the points where the notation changes. 0.000001 is still written plainly
  // while 9.99999e-7 takes an exponent, and 999999999999999900000 is plain while 1e+21 is not.
  // Negative zero keeps its sign, and 5e-324 and 1.7976931348623157e+308 are the smallest and
  // largest positive doubles.
  const Case kCases[] = {
      {13, "13"},
      {0.1, "0.1"},
      {-0.1, "-0.1"},
      {0, "0"},
      {-0.0, "-0"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {9.99999e-7, "9.99999e-7"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e20, "100000000000000000000"},
      {123456789.125, "123456789.125"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-2.5e-10, "-2.5e-10"},
      {1e100, "1e+100"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Json(c.in), c.want);
  }
}

TEST(FloatTextTest, Float32UsesItsOwnWidth) {
  struct Case {
    float in;
    const char* json;
    const char* fixed;
  };
  // Digits must be the shortest that identify the float, not the double it widens to: 0.1f widened
  // would print as 0.10000000149011612. The last row shows the same for large values, where the
  // digits 34028235 are padded with zeros instead of spelling out the exact binary value.
  const Case kCases[] = {
      {0.1f, "0.1", "0.1"},
      {16777216.0f, "16777216", "16777216"},
      {1e-7f, "1e-7", "0.0000001"},
      {1e21f, "1e+21", "1000000000000000000000"},
      {3.4028235e38f, "3.4028235e+38", "340282350000000000000000000000000000000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    std::string out;
    AppendJsonFloat(&out, c.in);
    EXPECT_EQ(out, c.json);
    EXPECT_EQ(FixedText(c.in), c.fixed);
  }
}

TEST(FloatTextTest, FixedTextNeverUsesExponent) {
  struct Case {
    double in;
    const char* want;
  };
  // Unlike the JSON form, this text has a spelling for NaN and the infinities, and it writes out
  // all the zeros of 1e21 and 1e-7.
  const Case kCases[] = {
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-12.5, "-12.5"},
      {100, "100"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FixedText(c.in), c.want);
  }
}

TEST(JsonWriterTest, WritePointConventions) {
  WritePoint p;
  p.ID = "d1";
  p.Source = "device";
  // The keys are given as b, a, c__invalid but must come out sorted. The text value holds a quote
  // and a newline to exercise escaping inside a member.
  p.Fields = DynamicMap{{"b", Dynamic::Float64(1.5)},
                        {"a", Dynamic::Text("x\"\n")},
                        {"c__invalid", Dynamic::Float64(1e21)}};
  p.UnixTime = 1700000000000;
  auto text = ToJson(p);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"id":"d1","cid":"","source":"device","fields":{"a":"x\"\n","b":1.5,)"
            R"("c__invalid":1e+21},"time":1700000000000,"fieldTypes":null})");
}

TEST(JsonWriterTest, EveryFieldIsWritten) {
  struct Case {
    const char* name;
    errors::Result<std::string> got;
    const char* want;
  };
  // Four bytes make one full Base64 group and one leftover byte, hence the two padding characters
  // in AQIDBA==.
  Command cmd{"t", "d", "s1", Bytes{1, 2, 3, 4}};
  Tag tag;
  tag.ID = "t1";
  tag.Fixed = 2;
  Range range;
  // A list that is set but empty is written as [], while an unset one is written as null, as the
  // tables key of the empty Instance shows.
  range.Conditions = std::vector<RangeCondition>{};
  Warn warn;
  // The time point is in UTC and the second member is the zone offset in seconds. 03:00:00.5 UTC
  // with 8 * 3600 is therefore written as 11:00:00.5+08:00.
  warn.Time = Timestamp{std::chrono::sys_days(std::chrono::year{2024} / 1 / 2) +
                            std::chrono::hours(3) + std::chrono::milliseconds(500),
                        8 * 3600};
  GrpcResult res{0, "", Dynamic::List({Dynamic::Int(1), Dynamic::Uint8(2), Dynamic::Flag(false)})};
  const Case kCases[] = {
      {"command", ToJson(cmd), R"({"table":"t","id":"d","serialNo":"s1","command":"AQIDBA=="})"},
      {"tag", ToJson(tag),
       R"({"id":"t1","name":"","tagValue":null,"fixed":2,"mod":null,"range":null})"},
      {"range", ToJson(range),
       R"({"method":"","minValue":null,"maxValue":null,"conditions":[],"active":"",)"
       R"("fixedValue":null,"invalidAction":""})"},
      {"warn", ToJson(warn),
       R"({"id":"","tableId":"","tableDataId":"","level":"","ruleid":"","fields":null,)"
       R"("type":null,"processed":"","time":"2024-01-02T11:00:00.5+08:00","alert":false,)"
       R"("status":"","handle":false,"desc":""})"},
      {"result", ToJson(res), R"({"code":0,"error":"","result":[1,2,false]})"},
      {"instance", ToJson(Instance{}), R"({"id":"","debug":null,"groupId":"","tables":null})"},
      {"warnTag", ToJson(WarnTag{}),
       R"({"id":"","name":"","tagValue":null,"fixed":null,"mod":null,"range":null,"value":null})"},
      {"tableData", ToJson(TableData{"t", "d", DynamicMap{}}), R"({"table":"t","id":"d","data":{}})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got.ok()) << c.got.error().message();
    EXPECT_EQ(*c.got, c.want);
  }
}

TEST(JsonWriterTest, DynamicKindsAndText) {
  struct Case {
    Dynamic in;
    const char* want;
  };
  const Case kCases[] = {
      {Dynamic(), "null"},
      {Dynamic::Int64(-9223372036854775807 - 1), "-9223372036854775808"},
      {Dynamic::Uint64(18446744073709551615ULL), "18446744073709551615"},
      {Dynamic::Float32(0.1f), "0.1"},
      {Dynamic::FromBytes({0xff}), R"("/w==")"},
      {Dynamic::FromBytes({}), R"("")"},
      {Dynamic::Reference(Dynamic::Float64(3.25)), "3.25"},
      {Dynamic::NullReference(), "null"},
      {Dynamic::Text("\x01\t\\"), R"("\u0001\t\\")"},
      {Dynamic::Text("温度"), "\"温度\""},
      {Dynamic::Text("a\xff" "b"), R"("a\ufffdb")"},
      {Dynamic::Map({{"z", Dynamic()}, {"A", Dynamic::Int(1)}}), R"({"A":1,"z":null})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    auto got = ToJson(c.in);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(JsonWriterTest, NonFiniteFloatFails) {
  WritePoint p;
  // The bad number sits inside a map member, so this also checks that a failure deep in a value
  // reaches the result of ToJson instead of leaving a null unnoticed.
  p.Fields = DynamicMap{{"t", Dynamic::Float64(std::numeric_limits<double>::quiet_NaN())}};
  auto got = ToJson(p);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "json: unsupported value: NaN");
  Tag tag;
  tag.Mod = std::numeric_limits<double>::infinity();
  EXPECT_EQ(ToJson(tag).error().message(), "json: unsupported value: +Inf");
}

TEST(JsonReaderTest, KeysMatchWithoutLetterCase) {
  // Covers three rules at once: keys in another letter case still match, an unknown key is skipped
  // whatever its value, and null for a string leaves it empty.
  auto tag = ParseJson<Tag>(R"({"ID":"a","FIXED":2,"Mod":1.5,"unknown":[1,2],"name":null})");
  ASSERT_TRUE(tag.ok()) << tag.error().message();
  EXPECT_EQ(tag->ID, "a");
  EXPECT_EQ(tag->Fixed, 2);
  EXPECT_EQ(tag->Mod, 1.5);
  EXPECT_EQ(tag->Name, "");
  EXPECT_FALSE(tag->Range.has_value());

  // An exact spelling wins over one that differs in case.
  auto exact = ParseJson<Tag>(R"({"ID":"upper","id":"exact"})");
  // In byte order ID sorts before id, so taking the first match regardless of case would give
  // "upper" here.
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->ID, "exact");
}

TEST(JsonReaderTest, RangeAndPoint) {
  auto range = ParseJson<Range>(
      R"({"method":"valid","minValue":0,"maxValue":10,"conditions":[{"mode":"rate",)"
      R"("condition":"range","minValue":-10,"maxValue":10,"defaultCondition":true}],)"
      R"("active":"boundary","fixedValue":null})");
  ASSERT_TRUE(range.ok()) << range.error().message();
  EXPECT_EQ(range->Method, "valid");
  // A minimum of 0 must arrive as a set value, distinct from the explicit null for fixedValue,
  // which leaves that member unset.
  EXPECT_EQ(range->MinValue, 0.0);
  EXPECT_EQ(range->MaxValue, 10.0);
  ASSERT_TRUE(range->Conditions.has_value());
  ASSERT_EQ(range->Conditions->size(), 1u);
  EXPECT_TRUE((*range->Conditions)[0].DefaultCondition);
  EXPECT_FALSE(range->FixedValue.has_value());

  auto point = ParseJson<Point>(
      R"({"id":"d","fields":[{"tag":{"id":"t"},"value":12}],"time":5,"fieldTypes":{"t":"float"}})");
  ASSERT_TRUE(point.ok()) << point.error().message();
  ASSERT_TRUE(point->Fields.has_value());
  // A JSON number read into a Dynamic becomes a Float64 even when it is written as the integer 12.
  EXPECT_EQ((*point->Fields)[0].Value, Dynamic::Float64(12));
  EXPECT_EQ(point->UnixTime, 5);
  EXPECT_EQ(point->FieldTypes->at("t"), "float");
}

TEST(JsonReaderTest, RoundTrips) {
  Warn warn;
  warn.ID = "w";
  // The value has to be a Float64 for the comparison to hold: an Int(7) would also be written as 7
  // but come back as Float64(7), which is a different kind and so unequal.
  warn.Fields = std::vector<WarnTag>{WarnTag{"t", "n", TagValue{1, 2, 3, 4}, 1, 0.5, Range{}, Dynamic::Float64(7)}};
  warn.WarningType = std::vector<std::string>{"a", "b"};
  // The fraction needs all nine digits, and the offset of -05:30 moves the local date back a day:
  // midnight UTC on 31 December is written as 18:30 on 30 December. Reading must undo both.
  warn.Time = Timestamp{std::chrono::sys_days(std::chrono::year{2023} / 12 / 31) +
                            std::chrono::nanoseconds(123456789),
                        -5 * 3600 - 30 * 60};
  auto text = ToJson(warn);
  ASSERT_TRUE(text.ok());
  auto back = ParseJson<Warn>(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, warn);

  // These bytes encode to AAH+/wc=, which uses both special characters of the standard alphabet, +
  // and /, as well as a single padding character.
  Command cmd{"t", "d", "s", Bytes{0, 1, 254, 255, 7}};
  auto cmd_back = ParseJson<Command>(*ToJson(cmd));
  ASSERT_TRUE(cmd_back.ok());
  EXPECT_EQ(*cmd_back, cmd);
}

TEST(JsonReaderTest, Errors) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The message names the record, the key, the JSON type found and the type wanted. 4294967296 is
  // 2 to the power 32, too large for int32, and gets the same text as the fraction 1.5. A mismatch
  // at the top level has no field to name, so it says "value" instead.
  const Case kCases[] = {
      {R"({"fixed":"2"})", "json: cannot read string into field Tag.fixed of type int32"},
      {R"({"fixed":1.5})", "json: cannot read number into field Tag.fixed of type int32"},
      {R"({"fixed":4294967296})", "json: cannot read number into field Tag.fixed of type int32"},
      {R"({"id":5})", "json: cannot read number into field Tag.id of type string"},
      {R"({"range":[]})", "json: cannot read array into field Tag.range of type Range"},
      {R"([1])", "json: cannot read array into value of type Tag"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = ParseJson<Tag>(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
  EXPECT_FALSE(ParseJson<Tag>("{").ok());
  EXPECT_FALSE(ParseJson<Tag>("").ok());
  // AQI lacks its fourth character, so the reported offset is 3, the length of the text.
  EXPECT_EQ(ParseJson<Command>(R"({"command":"AQI"})").error().message(),
            "illegal base64 data at input byte 3");
  // The layout is right but month 13 does not exist, so checking the digits alone would not be
  // enough.
  EXPECT_FALSE(ParseJson<Warn>(R"({"time":"2024-13-01T00:00:00Z"})").ok());
}

TEST(JsonRecordTest, RecordOfAnotherModuleReadsAndWritesLikeEntitys) {
  other::NotedTag tag;
  errors::Error err = json_record::FromText(
      R"({"ID":"upper","id":"t","FIXED":2,"range":{"minValue":0},"Notes":[{"TEXT":"a"},null],)"
      R"("name":null,"unknown":{}})",
      &tag);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(tag.ID, "t");
  EXPECT_EQ(tag.Fixed, 2);
  EXPECT_EQ(tag.Range->MinValue, 0.0);
  // The null list element is kept as a default Note instead of being dropped, which is why the
  // text below ends with an empty text member.
  EXPECT_EQ(tag.Notes, (std::vector<other::Note>{{"a"}, {}}));

  // The embedded record's members come first, at the record's own level.
  auto text = json_record::ToText(tag);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"id":"t","name":"","tagValue":null,"fixed":2,"mod":null,"range":{"method":"",)"
            R"("minValue":0,"maxValue":null,"conditions":null,"active":"","fixedValue":null,)"
            R"("invalidAction":""},"notes":[{"text":"a"},{"text":""}]})");

  struct Case {
    const char* text;
    const char* want;
  };
  // An inherited field is reported under the outer record, as NotedTag.fixed, whereas a field
  // inside a list element is reported under the element's own record, as Note.text.
  const Case kCases[] = {
      {R"({"fixed":"2"})", "json: cannot read string into field NotedTag.fixed of type int32"},
      {R"({"notes":{}})", "json: cannot read object into field NotedTag.notes of type list"},
      {R"({"notes":[{"text":1}]})", "json: cannot read number into field Note.text of type string"},
      {R"("t")", "json: cannot read string into value of type NotedTag"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    other::NotedTag got;
    EXPECT_EQ(json_record::FromText(c.text, &got).message(), c.want);
  }
}

TEST(JsonReaderTest, DeepNestingIsRefused) {
  // The brackets balance, so the text is well formed and only its depth of 100000 can make it
  // fail. The parser has to return an error here without exhausting the stack.
  std::string text(100000, '[');
  text += std::string(100000, ']');
  auto got = ParseJson<Dynamic>(text);
  EXPECT_FALSE(got.ok());
}

TEST(JsonReaderTest, DynamicFromJson) {
  auto d = ParseJson<Dynamic>(R"({"a":[1,true,null,"x"],"b":{"c":-2.5}})");
  ASSERT_TRUE(d.ok());
  const DynamicMap& m = d->map();
  // Null inside a list keeps its place as an absent value, so the positions of later elements do
  // not shift.
  EXPECT_EQ(m.at("a"), Dynamic::List({Dynamic::Float64(1), Dynamic::Flag(true), Dynamic(),
                                      Dynamic::Text("x")}));
  EXPECT_EQ(m.at("b").map().at("c"), Dynamic::Float64(-2.5));
}

}  // namespace
}  // namespace entity
