#include "sdk/entity/json.h"

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace entity {
namespace {

using nlohmann::json;

// Deeper JSON than this is refused rather than read recursively.
constexpr int kMaxDepth = 512;

#define ENTITY_RECORDS(X)                                                                     \
  X(TagValue) X(RangeCondition) X(Range) X(Tag) X(Field) X(Point) X(WritePoint) X(Command)    \
  X(BatchCommand) X(Event) X(Log) X(TableData) X(Table) X(WarnTag) X(Warn) X(WarnSend)        \
  X(WarnRecoveryData) X(WarnRecovery) X(WarnRecoveryDataSend) X(WarnRecoverySend)             \
  X(GrpcResult) X(Device) X(table) X(Instance)

#define ENTITY_NAME(T) \
  constexpr std::string_view RecordName(const T*) { return #T; }
ENTITY_RECORDS(ENTITY_NAME)
#undef ENTITY_NAME

template <class T>
concept IsRecord = requires(const T* p) { RecordName(p); };

// Where a value is being read, for error texts.
struct Where {
  std::string_view record;
  std::string_view key;
  int depth = 0;
};

// ---- declarations (all overloads are visible to every template below) ----

void Write(JsonWriter& w, const std::string& v);
void Write(JsonWriter& w, bool v);
void Write(JsonWriter& w, std::int64_t v);
void Write(JsonWriter& w, std::int32_t v);
void Write(JsonWriter& w, double v);
void Write(JsonWriter& w, const Bytes& v);
void Write(JsonWriter& w, const Timestamp& v);
void Write(JsonWriter& w, const Dynamic& v);
void Write(JsonWriter& w, const TextMap& v);
void Write(JsonWriter& w, const DynamicMap& v);
template <class T>
void Write(JsonWriter& w, const std::optional<T>& v);
template <class T>
void Write(JsonWriter& w, const std::vector<T>& v);
template <IsRecord T>
void Write(JsonWriter& w, const T& v);

errors::Error Read(const json& j, std::string* out, const Where& at);
errors::Error Read(const json& j, bool* out, const Where& at);
errors::Error Read(const json& j, std::int64_t* out, const Where& at);
errors::Error Read(const json& j, std::int32_t* out, const Where& at);
errors::Error Read(const json& j, double* out, const Where& at);
errors::Error Read(const json& j, Bytes* out, const Where& at);
errors::Error Read(const json& j, Timestamp* out, const Where& at);
errors::Error Read(const json& j, Dynamic* out, const Where& at);
errors::Error Read(const json& j, TextMap* out, const Where& at);
errors::Error Read(const json& j, DynamicMap* out, const Where& at);
template <class T>
errors::Error Read(const json& j, std::optional<T>* out, const Where& at);
template <class T>
errors::Error Read(const json& j, std::vector<T>* out, const Where& at);
template <IsRecord T>
errors::Error Read(const json& j, T* out, const Where& at);

// ---- field lists: the one place that fixes member names and order ----

#define ENTITY_VISIT(T) \
  template <class R, class V> \
  requires std::same_as<std::remove_const_t<R>, T> void Visit(R& r, V&& v)

ENTITY_VISIT(TagValue) {
  v("minValue", r.MinValue);
  v("maxValue", r.MaxValue);
  v("minRaw", r.MinRaw);
  v("maxRaw", r.MaxRaw);
}
ENTITY_VISIT(RangeCondition) {
  v("mode", r.Mode);
  v("condition", r.Condition);
  v("minValue", r.MinValue);
  v("maxValue", r.MaxValue);
  v("value", r.Value);
  v("defaultCondition", r.DefaultCondition);
  v("invalidType", r.InvalidType);
}
ENTITY_VISIT(Range) {
  v("method", r.Method);
  v("minValue", r.MinValue);
  v("maxValue", r.MaxValue);
  v("conditions", r.Conditions);
  v("active", r.Active);
  v("fixedValue", r.FixedValue);
  v("invalidAction", r.InvalidAction);
}
ENTITY_VISIT(Tag) {
  v("id", r.ID);
  v("name", r.Name);
  v("tagValue", r.TagValue);
  v("fixed", r.Fixed);
  v("mod", r.Mod);
  v("range", r.Range);
}
ENTITY_VISIT(Field) {
  v("tag", r.Tag);
  v("value", r.Value);
}
ENTITY_VISIT(Point) {
  v("table", r.Table);
  v("id", r.ID);
  v("cid", r.CID);
  v("fields", r.Fields);
  v("time", r.UnixTime);
  v("fieldTypes", r.FieldTypes);
}
ENTITY_VISIT(WritePoint) {
  v("id", r.ID);
  v("cid", r.CID);
  v("source", r.Source);
  v("fields", r.Fields);
  v("time", r.UnixTime);
  v("fieldTypes", r.FieldTypes);
}
ENTITY_VISIT(Command) {
  v("table", r.Table);
  v("id", r.Id);
  v("serialNo", r.SerialNo);
  v("command", r.Command);
}
ENTITY_VISIT(BatchCommand) {
  v("table", r.Table);
  v("ids", r.Ids);
  v("serialNo", r.SerialNo);
  v("command", r.Command);
}
ENTITY_VISIT(Event) {
  v("table", r.Table);
  v("id", r.ID);
  v("eventId", r.EventID);
  v("time", r.UnixTime);
  v("data", r.Data);
}
ENTITY_VISIT(Log) {
  v("serialNo", r.SerialNo);
  v("status", r.Status);
  v("time", r.UnixTime);
  v("desc", r.Desc);
}
ENTITY_VISIT(TableData) {
  v("table", r.TableID);
  v("id", r.ID);
  v("data", r.Data);
}
ENTITY_VISIT(Table) { v("id", r.ID); }
ENTITY_VISIT(WarnTag) {
  v("id", r.ID);
  v("name", r.Name);
  v("tagValue", r.TagValue);
  v("fixed", r.Fixed);
  v("mod", r.Mod);
  v("range", r.Range);
  v("value", r.Value);
}
ENTITY_VISIT(Warn) {
  v("id", r.ID);
  v("tableId", r.TableId);
  v("tableDataId", r.TableDataId);
  v("level", r.Level);
  v("ruleid", r.Ruleid);
  v("fields", r.Fields);
  v("type", r.WarningType);
  v("processed", r.Processed);
  v("time", r.Time);
  v("alert", r.Alert);
  v("status", r.Status);
  v("handle", r.Handle);
  v("desc", r.Desc);
}
ENTITY_VISIT(WarnSend) {
  v("id", r.ID);
  v("table", r.Table);
  v("tableData", r.TableData);
  v("level", r.Level);
  v("ruleid", r.Ruleid);
  v("fields", r.Fields);
  v("type", r.WarningType);
  v("processed", r.Processed);
  v("time", r.Time);
  v("alert", r.Alert);
  v("status", r.Status);
  v("handle", r.Handle);
  v("desc", r.Desc);
}
ENTITY_VISIT(WarnRecoveryData) {
  v("recoveryTime", r.Time);
  v("recoveryFields", r.Fields);
}
ENTITY_VISIT(WarnRecovery) {
  v("id", r.ID);
  v("data", r.Data);
}
ENTITY_VISIT(WarnRecoveryDataSend) {
  v("recoveryTime", r.Time);
  v("recoveryFields", r.Fields);
}
ENTITY_VISIT(WarnRecoverySend) {
  v("id", r.ID);
  v("data", r.Data);
}
ENTITY_VISIT(GrpcResult) {
  v("code", r.Code);
  v("error", r.Error);
  v("result", r.Result);
}
ENTITY_VISIT(Device) { v("id", r.Id); }
ENTITY_VISIT(table) {
  v("id", r.Id);
  v("devices", r.Devices);
}
ENTITY_VISIT(Instance) {
  v("id", r.ID);
  v("debug", r.Debug);
  v("groupId", r.GroupId);
  v("tables", r.Tables);
}

#undef ENTITY_VISIT

// ---- writing ----

void Write(JsonWriter& w, const std::string& v) { w.String(v); }
void Write(JsonWriter& w, bool v) { w.Bool(v); }
void Write(JsonWriter& w, std::int64_t v) { w.Int(v); }
void Write(JsonWriter& w, std::int32_t v) { w.Int(v); }
void Write(JsonWriter& w, double v) { w.Float64(v); }
void Write(JsonWriter& w, const Bytes& v) { w.Base64(v); }
void Write(JsonWriter& w, const Timestamp& v) { w.Time(v); }
void Write(JsonWriter& w, const Dynamic& v) { w.Value(v); }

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
    w.Value(e);
  }
  w.EndObject();
}

template <class T>
void Write(JsonWriter& w, const std::optional<T>& v) {
  if (v.has_value()) {
    Write(w, *v);
  } else {
    w.Null();
  }
}

template <class T>
void Write(JsonWriter& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const T& e : v) Write(w, e);
  w.EndArray();
}

template <IsRecord T>
void Write(JsonWriter& w, const T& v) {
  w.BeginObject();
  Visit(v, [&w](std::string_view key, const auto& field) {
    w.Key(key);
    Write(w, field);
  });
  w.EndObject();
}

// ---- reading ----

errors::Error Mismatch(const json& j, const Where& at, std::string_view type) {
  if (at.record.empty()) {
    return errors::Errorf("json: cannot read {} into value of type {}", j.type_name(), type);
  }
  return errors::Errorf("json: cannot read {} into field {}.{} of type {}", j.type_name(),
                        at.record, at.key, type);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member for `key`: the exact spelling when present, else the first
// member whose key differs only in letter case.
const json* FindMember(const json& obj, std::string_view key) {
  const auto& o = obj.get_ref<const json::object_t&>();
  auto it = o.find(std::string(key));
  if (it != o.end()) return &it->second;
  for (const auto& [k, v] : o) {
    if (EqualFold(k, key)) return &v;
  }
  return nullptr;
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

errors::Error ReadInteger(const json& j, std::int64_t lo, std::int64_t hi, std::int64_t* out,
                          const Where& at, std::string_view type) {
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

errors::Error Read(const json& j, std::int64_t* out, const Where& at) {
  if (j.is_null()) return {};
  return ReadInteger(j, std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max(), out, at, "int64");
}

errors::Error Read(const json& j, std::int32_t* out, const Where& at) {
  if (j.is_null()) return {};
  std::int64_t v = 0;
  RETURN_IF_ERROR(ReadInteger(j, std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max(), &v, at, "int32"));
  *out = static_cast<std::int32_t>(v);
  return {};
}

errors::Error Read(const json& j, double* out, const Where& at) {
  if (j.is_null()) return {};
  if (!j.is_number()) return Mismatch(j, at, "float64");
  *out = j.get<double>();
  return {};
}

errors::Error Read(const json& j, Bytes* out, const Where& at) {
  if (j.is_null()) {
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
  errors::Result<Timestamp> t = ParseRfc3339(j.get_ref<const std::string&>());
  if (!t.ok()) return t.error();
  *out = *t;
  return {};
}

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
    case json::value_t::number_float:
      *out = Dynamic::Float64(j.get<double>());
      return {};
    case json::value_t::string:
      *out = Dynamic::Text(j.get<std::string>());
      return {};
    case json::value_t::array: {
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
    default:
      return errors::Errorf("json: cannot read {} into a dynamic value", j.type_name());
  }
}

errors::Error Read(const json& j, Dynamic* out, const Where& at) {
  return ReadDynamic(j, out, at.depth);
}

errors::Error Read(const json& j, TextMap* out, const Where& at) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Mismatch(j, at, "map[string]string");
  TextMap m;
  for (const auto& [k, e] : j.items()) {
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
    RETURN_IF_ERROR(ReadDynamic(e, &d, at.depth + 1));
    m.insert_or_assign(k, std::move(d));
  }
  *out = std::move(m);
  return {};
}

template <class T>
errors::Error Read(const json& j, std::optional<T>* out, const Where& at) {
  if (j.is_null()) {
    out->reset();
    return {};
  }
  T v{};
  RETURN_IF_ERROR(Read(j, &v, at));
  *out = std::move(v);
  return {};
}

template <class T>
errors::Error Read(const json& j, std::vector<T>* out, const Where& at) {
  if (j.is_null()) return {};
  if (!j.is_array()) return Mismatch(j, at, "list");
  std::vector<T> v;
  v.reserve(j.size());
  Where inner = at;
  ++inner.depth;
  for (const json& e : j) {
    T item{};
    RETURN_IF_ERROR(Read(e, &item, inner));
    v.push_back(std::move(item));
  }
  *out = std::move(v);
  return {};
}

template <IsRecord T>
errors::Error Read(const json& j, T* out, const Where& at) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Mismatch(j, at, RecordName(out));
  if (at.depth > kMaxDepth) return errors::New("json: exceeded max depth");
  errors::Error err;
  Visit(*out, [&](std::string_view key, auto& field) {
    if (!err.ok()) return;
    const json* m = FindMember(j, key);
    if (m == nullptr) return;
    err = Read(*m, &field, Where{RecordName(out), key, at.depth + 1});
  });
  return err;
}

template <class T>
errors::Result<std::string> ToJsonText(const T& v) {
  std::string out;
  out.reserve(256);
  JsonWriter w(&out);
  Write(w, v);
  if (!w.status().ok()) return w.status();
  return out;
}

template <class T>
errors::Error FromJsonText(std::string_view text, T* out) {
  // The parser reports malformed text by exception; it is caught here so no
  // exception leaves this module.
  try {
    json j = json::parse(text.begin(), text.end());
    return Read(j, out, Where{});
  } catch (const json::exception& e) {
    return errors::Errorf("json: {}", e.what());
  }
}

template <class T>
errors::Error FromJsonDom(const json& j, T* out) {
  try {
    return Read(j, out, Where{});
  } catch (const json::exception& e) {
    return errors::Errorf("json: {}", e.what());
  }
}

}  // namespace

#define ENTITY_JSON_DEFINE(T)                                                                      \
  void WriteJson(JsonWriter& w, const T& v) { Write(w, v); }                                      \
  errors::Result<std::string> ToJson(const T& v) { return ToJsonText(v); }                        \
  errors::Error FromJsonValue(const nlohmann::json& j, T* out) { return FromJsonDom(j, out); }    \
  errors::Error FromJson(std::string_view text, T* out) { return FromJsonText(text, out); }

ENTITY_JSON_DEFINE(Dynamic)
ENTITY_RECORDS(ENTITY_JSON_DEFINE)

#undef ENTITY_JSON_DEFINE

}  // namespace entity
