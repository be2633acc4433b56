#ifndef DRIVERS_COAP_MODELS_CONFIG_H_
#define DRIVERS_COAP_MODELS_CONFIG_H_

// The driver configuration the platform pushes with each start request: the
// tables (device models) this driver serves, their devices, data points,
// commands and CoAP settings.
//
// Reading: keys match field keys without regard to ASCII letter case, an
// exact spelling preferred; unknown keys are ignored; a missing key or null
// leaves the field empty; a value of the wrong JSON kind fails the whole
// decoding.
//
// Lists and maps are plain containers: an absent list and an empty one mean
// the same to the driver.
//
// The records are plain values. Thread-compatible.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/entity/dynamic.h"
#include "sdk/entity/entity.h"
#include "sdk/errors/result.h"

namespace models {

// One step of a command.
struct Op {
  std::string Action;     // action
  std::int64_t Type = 0;  // type
  std::string Value;      // value

  friend bool operator==(const Op&, const Op&) = default;
};

// One command of a model or device; carried, never executed by this driver.
struct Command {
  std::string ID;             // id: the id used to confirm messages
  std::string Name;           // name
  std::vector<Op> Ops;        // ops
  entity::DynamicMap Params;  // params

  friend bool operator==(const Command&, const Command&) = default;
};

// One data point: the tag entity with its keys (id, name, tagValue, fixed,
// mod, range) at the level of the data point itself, then its own fields.
struct Tag : entity::Tag {
  std::string Description;  // description
  entity::Dynamic Value;    // value: any JSON value

  friend bool operator==(const Tag&, const Tag&) = default;
};

// The CoAP settings of a model or a device.
struct Settings {
  // Matched by the field name "Model"; a configured value is never used:
  // the driver stores the table id of each device here.
  std::string Model;
  std::string Method;  // method: the request method
  std::string Url;     // url: the path the route is served on
  std::string IP;      // target: not used
  std::string Script;  // script: defines ParseHandle, may define CommandHandle
  // pskIdentity: the identity a DTLS session proves with Psk; empty means
  // the device's (or the table's) id.
  std::string PskIdentity;
  // psk: the pre-shared key of DTLS sessions, as text (its UTF-8 bytes are
  // the key); empty: none. A secret: never logged.
  std::string Psk;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Settings, data points and commands of a model or a device.
struct DeviceConfig {
  std::vector<::models::Tag> Tags;          // tags
  std::vector<::models::Command> Commands;  // commands
  ::models::Settings Settings;              // settings

  friend bool operator==(const DeviceConfig&, const DeviceConfig&) = default;
};

// One device of a table.
struct Device {
  std::string ID;                          // id: the key parse results name it by
  std::string Table;                       // table: not used
  ::models::DeviceConfig DeviceConfig;     // device

  friend bool operator==(const Device&, const Device&) = default;
};

// One table (device model).
struct Table {
  std::string Id;                          // id: the model id of its routes and devices
  std::string Project;                     // project: not used
  ::models::DeviceConfig DeviceConfig;     // device: inherited by the devices
  std::vector<::models::Device> Devices;   // devices

  friend bool operator==(const Table&, const Table&) = default;
};

// The whole driver configuration.
struct Config {
  std::string ID;                          // id: not used
  std::string Name;                        // name: not used
  std::string DriverType;                  // driverType: not used
  ::models::DeviceConfig Device;           // device: not used
  std::vector<::models::Table> Tables;     // tables: the tables served

  friend bool operator==(const Config&, const Config&) = default;
};

// Decodes the configuration bytes of a start request. The error text names
// the problem, e.g. "json: cannot read object into field Config.tables of
// type list". Never throws, whatever the input.
errors::Result<Config> DecodeConfig(std::string_view json);

// The configuration on one line, for the debug log: its JSON form with
// every field under its key, in field order, each pre-shared key replaced by
// "******".
std::string ConfigText(const Config& config);

}  // namespace models

#endif  // DRIVERS_COAP_MODELS_CONFIG_H_
