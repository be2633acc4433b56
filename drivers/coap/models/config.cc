#include "drivers/coap/models/config.h"

#include "sdk/entity/json_fields.h"
#include "sdk/entity/json_record.h"
#include "sdk/entity/json_writer.h"

namespace models {

ENTITY_VISIT(Op) {
  v("action", r.Action);
  v("type", r.Type);
  v("value", r.Value);
}
ENTITY_VISIT(Command) {
  v("id", r.ID);
  v("name", r.Name);
  v("ops", r.Ops);
  v("params", r.Params);
}
ENTITY_VISIT(Tag) {
  entity::json_record::EmbedFields<entity::Tag>(r, v);
  v("description", r.Description);
  v("value", r.Value);
}
ENTITY_VISIT(Settings) {
  v("Model", r.Model);
  v("method", r.Method);
  v("url", r.Url);
  v("target", r.IP);
  v("script", r.Script);
  v("pskIdentity", r.PskIdentity);
  v("psk", r.Psk);
}
ENTITY_VISIT(DeviceConfig) {
  v("tags", r.Tags);
  v("commands", r.Commands);
  v("settings", r.Settings);
}
ENTITY_VISIT(Device) {
  v("id", r.ID);
  v("table", r.Table);
  v("device", r.DeviceConfig);
}
ENTITY_VISIT(Table) {
  v("id", r.Id);
  v("project", r.Project);
  v("device", r.DeviceConfig);
  v("devices", r.Devices);
}
ENTITY_VISIT(Config) {
  v("id", r.ID);
  v("name", r.Name);
  v("driverType", r.DriverType);
  v("device", r.Device);
  v("tables", r.Tables);
}

errors::Result<Config> DecodeConfig(std::string_view json) {
  Config config;
  errors::Error err = entity::json_record::FromText(json, &config);
  if (!err.ok()) return err;
  return config;
}

std::string ConfigText(const Config& config) {
  // Keys never reach a log: a copy with each one masked is written.
  Config masked = config;
  auto mask = [](Settings& settings) {
    if (!settings.Psk.empty()) settings.Psk = "******";
  };
  mask(masked.Device.Settings);
  for (Table& table : masked.Tables) {
    mask(table.DeviceConfig.Settings);
    for (Device& device : table.Devices) mask(device.DeviceConfig.Settings);
  }
  std::string out;
  entity::JsonWriter w(&out);
  // Read from JSON, a configuration holds nothing the writer refuses; should
  // one built in code hold NaN, the writer puts null in its place, which is
  // good enough for a log line.
  entity::json_record::Write(w, masked);
  return out;
}

}  // namespace models
