#include "drivers/coap/services/parse_result.h"

#include <cmath>
#include <optional>
#include <string_view>

#include "sdk/entity/json.h"
#include "sdk/entity/member.h"

namespace services {

namespace {

// A float of either width, widened.
double FloatOf(const entity::Dynamic& v) {
  return v.kind() == entity::Kind::kFloat32 ? static_cast<double>(v.float32()) : v.float64();
}

// The member of `object` that JSON decoding puts into the field `name`.
const entity::Dynamic* Member(const entity::DynamicMap& object, std::string_view name) {
  return entity::FindMemberIgnoringCase(object, name);
}

// The value as JSON text would carry it back: numbers as float64, bytes as
// Base64 text, references as what they point to; nothing for a value JSON
// cannot carry.
std::optional<entity::Dynamic> AsJsonWould(const entity::Dynamic& v) {
  switch (v.kind()) {
    case entity::Kind::kFloat32:
    case entity::Kind::kFloat64: {
      const double d = FloatOf(v);
      if (!std::isfinite(d)) return std::nullopt;
      return entity::Dynamic::Float64(d);
    }
    case entity::Kind::kList: {
      entity::DynamicList out;
      out.reserve(v.list().size());
      for (const entity::Dynamic& item : v.list()) {
        std::optional<entity::Dynamic> converted = AsJsonWould(item);
        if (!converted) return std::nullopt;
        out.push_back(std::move(*converted));
      }
      return entity::Dynamic::List(std::move(out));
    }
    case entity::Kind::kMap: {
      entity::DynamicMap out;
      for (const auto& [key, item] : v.map()) {
        std::optional<entity::Dynamic> converted = AsJsonWould(item);
        if (!converted) return std::nullopt;
        out.emplace(key, std::move(*converted));
      }
      return entity::Dynamic::Map(std::move(out));
    }
    case entity::Kind::kAbsent:
    case entity::Kind::kFlag:
    case entity::Kind::kText:
      return v;
    default:
      if (v.is_integer()) return entity::Dynamic::Float64(v.is_signed() ? static_cast<double>(v.int_value())
                                                                       : static_cast<double>(v.uint_value()));
      break;
  }
  // Bytes, references: through the JSON writer and reader themselves.
  auto text = entity::ToJson(v);
  if (!text.ok()) return std::nullopt;
  entity::Dynamic back;
  if (!entity::FromJson(*text, &back).ok()) return std::nullopt;
  return back;
}

// A text field: absent stays empty, anything but text fails.
bool ReadText(const entity::DynamicMap& object, std::string_view name, std::string* out) {
  const entity::Dynamic* member = Member(object, name);
  if (member == nullptr || member->is_absent()) return true;
  if (member->kind() != entity::Kind::kText) return false;
  *out = member->text();
  return true;
}

// What the fast reading needs to know of a whole result: whether JSON can
// carry it, and whether it holds anything the fast reading does not read as
// JSON would (bytes, references), in which case the whole result takes the
// JSON round.
struct Survey {
  bool encodable = true;
  bool plain = true;
};

void SurveyOf(const entity::Dynamic& v, Survey* s) {
  switch (v.kind()) {
    case entity::Kind::kFloat32:
    case entity::Kind::kFloat64:
      if (!std::isfinite(FloatOf(v))) s->encodable = false;
      return;
    case entity::Kind::kList:
      for (const entity::Dynamic& item : v.list()) {
        SurveyOf(item, s);
        if (!s->encodable) return;
      }
      return;
    case entity::Kind::kMap:
      for (const auto& [key, item] : v.map()) {
        SurveyOf(item, s);
        if (!s->encodable) return;
      }
      return;
    case entity::Kind::kBytes:
    case entity::Kind::kReference:
      s->plain = false;
      return;
    default:
      return;
  }
}

// Reads a result that AsJsonWould leaves in shape (maps stay maps, lists
// lists, texts texts): only the item values are converted.
errors::Result<ParseResult> DecodeConverted(const entity::Dynamic& json, bool convert_values);

}  // namespace

errors::Result<ParseResult> DecodeParseResult(const entity::Dynamic& value) {
  // Most results hold nothing but maps, lists, texts, numbers and flags:
  // they are read in place, converting only the values the items carry,
  // instead of being copied whole as JSON would carry them.
  Survey survey;
  SurveyOf(value, &survey);
  if (!survey.encodable) return errors::New(kEncodeFailed);
  if (survey.plain) return DecodeConverted(value, /*convert_values=*/true);
  std::optional<entity::Dynamic> json = AsJsonWould(value);
  if (!json) return errors::New(kEncodeFailed);
  return DecodeConverted(*json, /*convert_values=*/false);
}

namespace {

errors::Result<ParseResult> DecodeConverted(const entity::Dynamic& whole, bool convert_values) {
  const entity::Dynamic* json = &whole;
  ParseResult result;
  if (json->is_absent()) return result;
  if (json->kind() != entity::Kind::kMap) return errors::New(kDecodeFailed);
  const entity::DynamicMap& object = json->map();
  if (!ReadText(object, "Ack", &result.Ack)) return errors::New(kDecodeFailed);
  const entity::Dynamic* points = Member(object, "Points");
  if (points == nullptr || points->is_absent()) return result;
  if (points->kind() != entity::Kind::kList) return errors::New(kDecodeFailed);
  result.Points.reserve(points->list().size());
  for (const entity::Dynamic& item : points->list()) {
    DataResult& data = result.Points.emplace_back();
    if (item.is_absent()) continue;  // null reads as an empty item
    if (item.kind() != entity::Kind::kMap) return errors::New(kDecodeFailed);
    const entity::DynamicMap& fields = item.map();
    if (!ReadText(fields, "nodeID", &data.NodeID) || !ReadText(fields, "tagID", &data.TagID) ||
        !ReadText(fields, "ack", &data.Ack)) {
      return errors::New(kDecodeFailed);
    }
    if (const entity::Dynamic* v = Member(fields, "value"); v != nullptr) {
      if (!convert_values) {
        data.Value = *v;
      } else if (std::optional<entity::Dynamic> converted = AsJsonWould(*v)) {
        data.Value = std::move(*converted);
      } else {
        return errors::New(kEncodeFailed);
      }
    }
  }
  return result;
}

}  // namespace

}  // namespace services
