#ifndef SDK_ENTITY_JSON_RECORD_H_
#define SDK_ENTITY_JSON_RECORD_H_

// Declaring a record with a JSON form, for the records of entity and of any
// other module, so that every record is read and written by the same rules
// (those of sdk/entity/json.h).
//
// A record is a plain struct with a field list, written in the record's own
// namespace (the machinery finds it by argument-dependent lookup):
//
//   namespace models {
//   struct Op { std::string Action; std::int64_t Type = 0; };
//   ENTITY_VISIT(Op) {
//     v("action", r.Action);
//     v("type", r.Type);
//   }
//   }  // namespace models
//
//   Op op;
//   errors::Error err = entity::json_record::FromText(R"({"Action":"x"})", &op);
//
// The list fixes the JSON keys and the order members are written in. A field
// may be text, bool, int32, int64, double, Bytes, Timestamp, Dynamic,
// TextMap, DynamicMap, another record, or a std::optional or std::vector of
// these. A record that embeds another, the other's keys standing at its own
// level, derives from it and calls EmbedFields<Base>(r, v) in its list; the
// field lists of entity's records are in json_fields.h.
//
// Everything here is reentrant; values are thread-compatible.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/entity/dynamic.h"
#include "sdk/entity/entity.h"
#include "sdk/entity/json_writer.h"
#include "sdk/errors/error.h"
#include "sdk/errors/result.h"

// Declares the field list of record T (and its name for error texts). The
// body calls v(key, field) once per field, in the order of the JSON form.
#define ENTITY_VISIT(T)                                                     \
  [[maybe_unused]] constexpr std::string_view RecordName(const T*) { return #T; } \
  template <class R, class V>                                               \
    requires std::same_as<std::remove_const_t<R>, T>                        \
  void Visit(R& r, V&& v)

namespace entity::json_record {

// A type declared with ENTITY_VISIT.
template <class T>
concept Record = requires(const T* p) {
  { RecordName(p) } -> std::convertible_to<std::string_view>;
};

// Deeper JSON than this is refused rather than read recursively.
inline constexpr int kMaxDepth = 512;

// Where a value is being read, for error texts.
struct Where {
  std::string_view record;
  std::string_view key;
  int depth = 0;
};

// Inside a field list: visits the fields of r's base record E as if they
// were r's own.
template <class E, class R, class V>
void EmbedFields(R& r, V&& v) {
  using Embedded = std::conditional_t<std::is_const_v<R>, const E, E>;
  Visit(static_cast<Embedded&>(r), std::forward<V>(v));
}

// ---- the value kinds; every overload is declared before the templates ----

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
template <Record T>
void Write(JsonWriter& w, const T& v);

errors::Error Read(const nlohmann::json& j, std::string* out, const Where& at);
errors::Error Read(const nlohmann::json& j, bool* out, const Where& at);
errors::Error Read(const nlohmann::json& j, std::int64_t* out, const Where& at);
errors::Error Read(const nlohmann::json& j, std::int32_t* out, const Where& at);
errors::Error Read(const nlohmann::json& j, double* out, const Where& at);
errors::Error Read(const nlohmann::json& j, Bytes* out, const Where& at);
errors::Error Read(const nlohmann::json& j, Timestamp* out, const Where& at);
errors::Error Read(const nlohmann::json& j, Dynamic* out, const Where& at);
errors::Error Read(const nlohmann::json& j, TextMap* out, const Where& at);
errors::Error Read(const nlohmann::json& j, DynamicMap* out, const Where& at);
template <class T>
errors::Error Read(const nlohmann::json& j, std::optional<T>* out, const Where& at);
template <class T>
errors::Error Read(const nlohmann::json& j, std::vector<T>* out, const Where& at);
template <Record T>
errors::Error Read(const nlohmann::json& j, T* out, const Where& at);

// The error for a JSON value of the wrong kind.
errors::Error Mismatch(const nlohmann::json& j, const Where& at, std::string_view type);

// The member of object `obj` for `key`: the exact spelling when present,
// else the first member whose key differs only in ASCII letter case.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key);

// ---- writing ----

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

template <Record T>
void Write(JsonWriter& w, const T& v) {
  w.BeginObject();
  Visit(v, [&w](std::string_view key, const auto& field) {
    w.Key(key);
    Write(w, field);
  });
  w.EndObject();
}

// ---- reading ----

template <class T>
errors::Error Read(const nlohmann::json& j, std::optional<T>* out, const Where& at) {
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
errors::Error Read(const nlohmann::json& j, std::vector<T>* out, const Where& at) {
  if (j.is_null()) return {};
  if (!j.is_array()) return Mismatch(j, at, "list");
  std::vector<T> v;
  v.reserve(j.size());
  Where inner = at;
  ++inner.depth;
  for (const nlohmann::json& e : j) {
    T item{};
    RETURN_IF_ERROR(Read(e, &item, inner));
    v.push_back(std::move(item));
  }
  *out = std::move(v);
  return {};
}

template <Record T>
errors::Error Read(const nlohmann::json& j, T* out, const Where& at) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Mismatch(j, at, RecordName(out));
  if (at.depth > kMaxDepth) return errors::New("json: exceeded max depth");
  errors::Error err;
  Visit(*out, [&](std::string_view key, auto& field) {
    if (!err.ok()) return;
    const nlohmann::json* m = FindMember(j, key);
    if (m == nullptr) return;
    err = Read(*m, &field, Where{RecordName(out), key, at.depth + 1});
  });
  return err;
}

// ---- whole values ----

// The JSON text of `v`, or the first value JSON cannot carry (NaN, an
// infinity, a timestamp year outside 0..9999).
template <class T>
errors::Result<std::string> ToText(const T& v) {
  std::string out;
  out.reserve(256);
  JsonWriter w(&out);
  Write(w, v);
  if (!w.status().ok()) return w.status();
  return out;
}

// Reads a parsed JSON value into `*out`. On failure `*out` may be partly
// filled. Never throws.
template <class T>
errors::Error FromValue(const nlohmann::json& j, T* out) {
  try {
    return Read(j, out, Where{});
  } catch (const nlohmann::json::exception& e) {
    return errors::Errorf("json: {}", e.what());
  }
}

// Parses JSON text and reads it into `*out`; malformed text is an error
// ("json: " and the parser's message). Never throws.
template <class T>
errors::Error FromText(std::string_view text, T* out) {
  try {
    nlohmann::json j = nlohmann::json::parse(text.begin(), text.end());
    return Read(j, out, Where{});
  } catch (const nlohmann::json::exception& e) {
    return errors::Errorf("json: {}", e.what());
  }
}

}  // namespace entity::json_record

#endif  // SDK_ENTITY_JSON_RECORD_H_
