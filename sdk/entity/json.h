#ifndef SDK_ENTITY_JSON_H_
#define SDK_ENTITY_JSON_H_

// JSON forms of the records.
//
// Writing: members in field order, map members sorted by key, every field
// written (an absent optional and an unset list or map as null, an empty
// text as ""), bytes as Base64, timestamps as RFC 3339, floats in their
// shortest round-trip form. Writing fails only for a value JSON cannot carry
// (NaN, an infinity, a timestamp year outside 0..9999).
//
// Reading: keys match case-insensitively (an exact match preferred), unknown
// keys are ignored, null leaves a field as it is (an optional stays absent),
// a JSON number read into a dynamic value becomes float64, and a value of the
// wrong JSON kind is an error. Reading never throws.
//
// Other modules declare records of their own with the same rules through
// json_record.h.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "sdk/entity/dynamic.h"
#include "sdk/entity/entity.h"
#include "sdk/entity/json_writer.h"
#include "sdk/errors/error.h"
#include "sdk/errors/result.h"

namespace entity {

#define ENTITY_JSON_RECORD(T)                                                \
  void WriteJson(JsonWriter& w, const T& v);                                 \
  errors::Result<std::string> ToJson(const T& v);                            \
  errors::Error FromJsonValue(const nlohmann::json& j, T* out);              \
  errors::Error FromJson(std::string_view text, T* out);

ENTITY_JSON_RECORD(Dynamic)
ENTITY_JSON_RECORD(TagValue)
ENTITY_JSON_RECORD(RangeCondition)
ENTITY_JSON_RECORD(Range)
ENTITY_JSON_RECORD(Tag)
ENTITY_JSON_RECORD(Field)
ENTITY_JSON_RECORD(Point)
ENTITY_JSON_RECORD(WritePoint)
ENTITY_JSON_RECORD(Command)
ENTITY_JSON_RECORD(BatchCommand)
ENTITY_JSON_RECORD(Event)
ENTITY_JSON_RECORD(Log)
ENTITY_JSON_RECORD(TableData)
ENTITY_JSON_RECORD(Table)
ENTITY_JSON_RECORD(WarnTag)
ENTITY_JSON_RECORD(Warn)
ENTITY_JSON_RECORD(WarnSend)
ENTITY_JSON_RECORD(WarnRecoveryData)
ENTITY_JSON_RECORD(WarnRecovery)
ENTITY_JSON_RECORD(WarnRecoveryDataSend)
ENTITY_JSON_RECORD(WarnRecoverySend)
ENTITY_JSON_RECORD(GrpcResult)
ENTITY_JSON_RECORD(Device)
ENTITY_JSON_RECORD(table)
ENTITY_JSON_RECORD(Instance)

#undef ENTITY_JSON_RECORD

// Reads a whole record from JSON text: `ParseJson<Point>(text)`.
template <class T>
errors::Result<T> ParseJson(std::string_view text) {
  T out{};
  errors::Error err = FromJson(text, &out);
  if (!err.ok()) return err;
  return out;
}

}  // namespace entity

#endif  // SDK_ENTITY_JSON_H_
