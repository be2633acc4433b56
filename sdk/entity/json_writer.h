#ifndef SDK_ENTITY_JSON_WRITER_H_
#define SDK_ENTITY_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/entity/dynamic.h"
#include "sdk/entity/entity.h"
#include "sdk/errors/error.h"
#include "sdk/errors/result.h"

namespace entity {

// JsonWriter appends compact JSON text in the system's conventions: floats
// in their shortest round-trip form (see float_text.h), bytes as standard
// Base64 with padding, timestamps as RFC 3339, map members in key order.
// Every record's JSON form is written through it.
//
// The writer inserts commas itself; callers only pair Begin/End calls and put
// a Key before each member value. A value JSON cannot carry (NaN, an
// infinity, a timestamp year outside 0..9999) makes the writer fail: it writes
// null in its place and status() returns the first such error.
// Thread-compatible.
class JsonWriter {
 public:
  // Writes into `out` (appending); `out` must outlive the writer.
  explicit JsonWriter(std::string* out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void Null();
  void Bool(bool v);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Float64(double v);
  void Float32(float v);
  void String(std::string_view v);
  void Base64(const Bytes& v);
  void Time(const Timestamp& v);
  // Any dynamic value; a reference writes the value it refers to (null for
  // a reference to nothing), absent writes null.
  void Value(const Dynamic& v);

  // Success, or the first value the writer could not represent.
  const errors::Error& status() const { return status_; }

 private:
  void Separate();
  void Fail(std::string message);

  std::string* out_;
  // One entry per open object/array: whether a member has been written.
  std::vector<bool> has_member_;
  bool after_key_ = false;
  errors::Error status_;
};

// Appends `s` as a JSON string: quoted, with the escapes JSON needs, and
// invalid UTF-8 replaced by U+FFFD so the result is always valid JSON.
void AppendJsonString(std::string* out, std::string_view s);

// Standard Base64 with padding.
std::string Base64Encode(const Bytes& data);
// Decodes standard Base64 with padding; fails with
// "illegal base64 data at input byte N" on malformed input.
errors::Result<Bytes> Base64Decode(std::string_view text);

// RFC 3339 text of a timestamp with fractional seconds only when non-zero,
// "Z" for UTC and "+hh:mm" otherwise. Fails for years outside 0..9999.
errors::Result<std::string> FormatRfc3339(const Timestamp& t);
// Parses RFC 3339 text ("2006-01-02T15:04:05.999999999Z07:00" layout).
errors::Result<Timestamp> ParseRfc3339(std::string_view text);

}  // namespace entity

#endif  // SDK_ENTITY_JSON_WRITER_H_
