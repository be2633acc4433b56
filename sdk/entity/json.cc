/*
 * Converts leaf values between C++ and JSON: text, numbers, bytes, timestamps, dynamic values and
 * the two map kinds. The templates of json_record.h walk a record's field list and end up in these
 * overloads. Writers hand the value to JsonWriter, which keeps the punctuation and any failure, so
 * they return nothing. Readers check the JSON kind first, return an error on a mismatch, and store
 * into their target after the whole value is accepted, so a failed leaf keeps its old content. The
 * macros at the end instantiate the templates as four ordinary functions per type.
 */
#include "sdk/entity/json.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/entity/json_fields.h"
#include "sdk/entity/json_record.h"
#include "sdk/entity/member.h"

namespace entity::json_record {

using nlohmann::json;

// ---- writing ----

void Write(JsonWriter& w, const std::string& v) { w.String(v); }
void Write(JsonWriter& w, bool v) { w.Bool(v); }
void Write(JsonWriter& w, std::int64_t v) { w.Int(v); }
// Needed although it ends in the same Int call: without an exact match, an int32 argument would
// convert equally well to bool, int64 and double, and the call would be ambiguous.
void Write(JsonWriter& w, std::int32_t v) { w.Int(v); }
void Write(JsonWriter& w, double v) { w.Float64(v); }
void Write(JsonWriter& w, const Bytes& v) { w.Base64(v); }
void Write(JsonWriter& w, const Timestamp& v) { w.Time(v); }
void Write(JsonWriter& w, const Dynamic& v) { w.Value(v); }

// Members come out in the map's iteration order. An empty map is written as {}; a null comes from
// the std::optional template around it.
void Write(JsonWriter& w, const TextMap& v) {
  w.BeginObject();
  for (const auto& [k, e] : v) {
    w.Key(k);
    w.String(e);
  }
  w.EndObject();
}

void Write(JsonWriter& w, const DynamicMap& v) {
  w.BeginObject();
  for (const auto& [k, e] : v) {
    w.Key(k);
    // Value recurses for nested lists and maps, and it reports a NaN or infinity through the
    // writer's status, not here.
    w.Value(e);
  }
  w.EndObject();
}

// ---- reading ----

errors::Error Mismatch(const json& j, const Where& at, std::string_view type) {
  // An empty record name means the value was read at the top level with a default Where, so there
  // is no field to name. With the record Op of json_record.h, a JSON string for its int64 field
  // gives "json: cannot read string into field Op.type of type int64".
  if (at.record.empty()) {
    return errors::Errorf("json: cannot read {} into value of type {}", j.type_name(), type);
  }
  return errors::Errorf("json: cannot read {} into field {}.{} of type {}", j.type_name(),
                        at.record, at.key, type);
}

// Requires obj to be a JSON object, since get_ref throws for another kind; the record reader tests
// is_object before it calls this.
const json* FindMember(const json& obj, std::string_view key) {
  return FindMemberIgnoringCase(obj.get_ref<const json::object_t&>(), key);
}

errors::Error Read(const json& j, std::string* out, const Where& at) {
  if (j.is_null()) return {};
  if (!j.is_string()) return Mismatch(j, at, "string");
  *out = j.get_ref<const std::string&>();
  return {};
}

errors::Error Read(const json& j, bool* out, const Where& at) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return Mismatch(j, at, "bool");
  *out = j.get<bool>();
  return {};
}

namespace {

// Accepts integers within [lo, hi] and refuses floats, even whole ones such as 1.0. A number out
// of range gives the same error as a value of the wrong kind.
errors::Error ReadInteger(const json& j, std::int64_t lo, std::int64_t hi, std::int64_t* out,
                          const Where& at, std::string_view type) {
  // This test must come first, because is_number_integer is also true for unsigned values. Read as
  // int64, 9223372036854775808 would turn negative and pass the range check. No comparison with lo
  // is needed here, as both callers pass a negative lo.
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) return Mismatch(j, at, type);
    *out = static_cast<std::int64_t>(u);
    return {};
  }
  if (j.is_number_integer()) {
    auto i = j.get<std::int64_t>();
    if (i < lo || i > hi) return Mismatch(j, at, type);
    *out = i;
    return {};
  }
  return Mismatch(j, at, type);
}

}  // namespace

errors::Error Read(const json& j, std::int64_t* out, const Where& at) {
  if (j.is_null()) return {};
  return ReadInteger(j, std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max(), out, at, "int64");
}

errors::Error Read(const json& j, std::int32_t* out, const Where& at) {
  if (j.is_null()) return {};
  // Reading through a 64-bit temporary lets the range be checked before narrowing: 3000000000
  // exceeds 2147483647 and is refused instead of wrapping.
  std::int64_t v = 0;
  RETURN_IF_ERROR(ReadInteger(j, std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max(), &v, at, "int32"));
  *out = static_cast<std::int32_t>(v);
  return {};
}

errors::Error Read(const json& j, double* out, const Where& at) {
  if (j.is_null()) return {};
  // is_number covers integers too, so 13 is accepted for a double field.
  if (!j.is_number()) return Mismatch(j, at, "float64");
  *out = j.get<double>();
  return {};
}

errors::Error Read(const json& j, Bytes* out, const Where& at) {
  if (j.is_null()) {
    // Null empties the field here, whereas the text, number and time readers leave their target
    // unchanged.
    out->clear();
    return {};
  }
  if (!j.is_string()) return Mismatch(j, at, "bytes");
  errors::Result<Bytes> b = Base64Decode(j.get_ref<const std::string&>());
  if (!b.ok()) return b.error();
  *out = std::move(b).value();
  return {};
}

errors::Error Read(const json& j, Timestamp* out, const Where& at) {
  if (j.is_null()) return {};
  if (!j.is_string()) return Mismatch(j, at, "time");
  // Malformed text returns the parser's own error, which quotes the text but does not name the
  // record or key.
  errors::Result<Timestamp> t = ParseRfc3339(j.get_ref<const std::string&>());
  if (!t.ok()) return t.error();
  *out = *t;
  return {};
}

namespace {

// Builds a dynamic value recursively, with depth counting the levels above j. The limit is tested
// on entry, so deep input ends in an error before the call stack grows further.
errors::Error ReadDynamic(const json& j, Dynamic* out, int depth) {
  if (depth > kMaxDepth) return errors::New("json: exceeded max depth");
  switch (j.type()) {
    case json::value_t::null:
      *out = Dynamic();
      return {};
    case json::value_t::boolean:
      *out = Dynamic::Flag(j.get<bool>());
      return {};
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    // All three number kinds become float64, so integers beyond 2^53 may be rounded:
    // 9007199254740993 is read as 9007199254740992.
    case json::value_t::number_float:
      *out = Dynamic::Float64(j.get<double>());
      return {};
    case json::value_t::string:
      *out = Dynamic::Text(j.get<std::string>());
      return {};
    case json::value_t::array: {
      // The list is collected locally and moved out at the end; an error in one element discards
      // the elements already read.
      DynamicList list;
      list.reserve(j.size());
      for (const json& e : j) {
        Dynamic d;
        RETURN_IF_ERROR(ReadDynamic(e, &d, depth + 1));
        list.push_back(std::move(d));
      }
      *out = Dynamic::List(std::move(list));
      return {};
    }
    case json::value_t::object: {
      DynamicMap map;
      for (const auto& [k, e] : j.items()) {
        Dynamic d;
        RETURN_IF_ERROR(ReadDynamic(e, &d, depth + 1));
        map.insert_or_assign(k, std::move(d));
      }
      *out = Dynamic::Map(std::move(map));
      return {};
    }
    // Reached for the library's kinds that JSON text does not produce, such as binary values.
    default:
      return errors::Errorf("json: cannot read {} into a dynamic value", j.type_name());
  }
}

}  // namespace

errors::Error Read(const json& j, Dynamic* out, const Where& at) {
  // Passes on the depth reached so far, so records and dynamic values nested in each other share
  // one limit. A null is stored as an absent value here.
  return ReadDynamic(j, out, at.depth);
}

errors::Error Read(const json& j, TextMap* out, const Where& at) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Mismatch(j, at, "map[string]string");
  TextMap m;
  for (const auto& [k, e] : j.items()) {
    // A fresh string per entry means a null entry is stored as "", since the text reader leaves
    // its target alone on null. An error in an entry names the map's own field, because the same
    // Where is passed on.
    std::string s;
    RETURN_IF_ERROR(Read(e, &s, at));
    m.insert_or_assign(k, std::move(s));
  }
  *out = std::move(m);
  return {};
}

errors::Error Read(const json& j, DynamicMap* out, const Where& at) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Mismatch(j, at, "map[string]dynamic");
  DynamicMap m;
  for (const auto& [k, e] : j.items()) {
    Dynamic d;
    // The map itself counts as one level, matching the object case of ReadDynamic.
    RETURN_IF_ERROR(ReadDynamic(e, &d, at.depth + 1));
    m.insert_or_assign(k, std::move(d));
  }
  *out = std::move(m);
  return {};
}

}  // namespace entity::json_record

namespace entity {

// Must name the same records as the declarations in json.h. A record declared there but left out
// here compiles, then fails to link when one of its functions is used.
#define ENTITY_RECORDS(X)                                                                     \
  X(TagValue) X(RangeCondition) X(Range) X(Tag) X(Field) X(Point) X(WritePoint) X(Command)    \
  X(BatchCommand) X(Event) X(Log) X(TableData) X(Table) X(WarnTag) X(Warn) X(WarnSend)        \
  X(WarnRecoveryData) X(WarnRecovery) X(WarnRecoveryDataSend) X(WarnRecoverySend)             \
  X(GrpcResult) X(Device) X(table) X(Instance)

#define ENTITY_JSON_DEFINE(T)                                                                      \
  void WriteJson(JsonWriter& w, const T& v) { json_record::Write(w, v); }                        \
  errors::Result<std::string> ToJson(const T& v) { return json_record::ToText(v); }               \
  errors::Error FromJsonValue(const nlohmann::json& j, T* out) {                                  \
    return json_record::FromValue(j, out);                                                        \
  }                                                                                               \
  errors::Error FromJson(std::string_view text, T* out) { return json_record::FromText(text, out); }

// Dynamic is listed apart because it has no field list; its calls resolve to the plain Write and
// Read overloads instead of the record templates.
ENTITY_JSON_DEFINE(Dynamic)
ENTITY_RECORDS(ENTITY_JSON_DEFINE)

#undef ENTITY_JSON_DEFINE
#undef ENTITY_RECORDS

}  // namespace entity
