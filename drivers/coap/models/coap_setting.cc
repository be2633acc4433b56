/*
 * Turns the text members of a route into one JSON object in the fixed order url, modelId, nodeId,
 * method; a route with all four empty gives an empty object.
 */
#include "drivers/coap/models/coap_setting.h"

#include <string_view>

#include "sdk/entity/json_writer.h"

namespace models {

std::string ToJson(const CoapSetting& setting) {
  std::string out;
  entity::JsonWriter w(&out);
  w.BeginObject();
  auto member = [&w](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    w.Key(key);
    w.String(value);
  };
  member("url", setting.Url);
  member("modelId", setting.ModelId);
  member("nodeId", setting.NodeId);
  member("method", setting.Method);
  w.EndObject();
  return out;
}

}  // namespace models
