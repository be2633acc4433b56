#ifndef SDK_ENTITY_ENTITY_H_
#define SDK_ENTITY_ENTITY_H_

// Plain records passed between a driver, the application object, the
// platform link and the message broker. They carry no behaviour; the JSON
// form of each lives in sdk/entity/json.h.
//
// Conventions: an optional field is std::optional; a list or map that may be
// "never set" (written as JSON null) is a std::optional container, so an empty
// but set container stays distinguishable from an unset one.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/entity/dynamic.h"

namespace entity {

using TextMap = std::map<std::string, std::string, std::less<>>;

// An instant together with the UTC offset it was expressed in, so that a
// time read as "2024-01-02T03:04:05+08:00" is written back the same way.
struct Timestamp {
  std::chrono::sys_time<std::chrono::nanoseconds> instant{};
  std::int32_t utc_offset_seconds = 0;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Enumerations are text: the listed values are compared exactly, any other
// text (the empty text included) is accepted and matches none of them.
using RangeMethod = std::string;
using ConditionMode = std::string;
using Condition = std::string;
using Active = std::string;
using InvalidAction = std::string;
using WarnProcessed = std::string;
using WarnStatus = std::string;

inline constexpr std::string_view kRangeMethodValid = "valid";
inline constexpr std::string_view kRangeMethodInvalid = "invalid";
inline constexpr std::string_view kConditionModeNumber = "number";
inline constexpr std::string_view kConditionModeDelta = "delta";
inline constexpr std::string_view kConditionModeRate = "rate";
inline constexpr std::string_view kConditionLess = "less";
inline constexpr std::string_view kConditionGreater = "greater";
inline constexpr std::string_view kConditionRange = "range";
inline constexpr std::string_view kActiveFixed = "fixed";
inline constexpr std::string_view kActiveLatest = "latest";
inline constexpr std::string_view kActiveDiscard = "discard";
inline constexpr std::string_view kActiveBoundary = "boundary";
inline constexpr std::string_view kInvalidActionSave = "save";

// Linear scaling from the raw band [MinRaw, MaxRaw] onto [MinValue, MaxValue].
struct TagValue {
  std::optional<double> MinValue;  // minValue
  std::optional<double> MaxValue;  // maxValue
  std::optional<double> MinRaw;    // minRaw
  std::optional<double> MaxRaw;    // maxRaw

  friend bool operator==(const TagValue&, const TagValue&) = default;
};

// One condition of a valid/invalid range rule.
struct RangeCondition {
  ::entity::ConditionMode Mode;        // mode
  ::entity::Condition Condition;       // condition
  std::optional<double> MinValue;      // minValue
  std::optional<double> MaxValue;      // maxValue
  std::optional<double> Value;         // value
  bool DefaultCondition = false;       // defaultCondition
  std::string InvalidType;             // invalidType

  friend bool operator==(const RangeCondition&, const RangeCondition&) = default;
};

// The valid-range rule of a tag. When both MinValue and MaxValue are present
// the simple band applies and Method and Conditions are ignored.
struct Range {
  RangeMethod Method;                                      // method
  std::optional<double> MinValue;                          // minValue
  std::optional<double> MaxValue;                          // maxValue
  std::optional<std::vector<RangeCondition>> Conditions;   // conditions
  ::entity::Active Active;                                 // active
  std::optional<double> FixedValue;                        // fixedValue
  ::entity::InvalidAction InvalidAction;                   // invalidAction

  friend bool operator==(const Range&, const Range&) = default;
};

// A data point definition as configured on the platform.
struct Tag {
  std::string ID;                               // id
  std::string Name;                             // name
  std::optional<::entity::TagValue> TagValue;   // tagValue
  std::optional<std::int32_t> Fixed;            // fixed
  std::optional<double> Mod;                    // mod
  std::optional<::entity::Range> Range;         // range

  friend bool operator==(const Tag&, const Tag&) = default;
};

// One value of a point.
struct Field {
  ::entity::Tag Tag;  // tag
  Dynamic Value;      // value

  friend bool operator==(const Field&, const Field&) = default;
};

// One device's batch of values, handed by a driver to WritePoints.
struct Point {
  std::string Table;                              // table
  std::string ID;                                 // id
  std::string CID;                                // cid
  std::optional<std::vector<Field>> Fields;       // fields
  std::int64_t UnixTime = 0;                      // time (ms; 0 = now)
  std::optional<TextMap> FieldTypes;              // fieldTypes

  friend bool operator==(const Point&, const Point&) = default;
};

// The message WritePoints publishes.
struct WritePoint {
  std::string ID;                        // id
  std::string CID;                       // cid
  std::string Source;                    // source
  std::optional<DynamicMap> Fields;      // fields
  std::int64_t UnixTime = 0;             // time
  std::optional<TextMap> FieldTypes;     // fieldTypes

  friend bool operator==(const WritePoint&, const WritePoint&) = default;
};

// A command for one device. (The member shares the record's name; that is
// allowed because the record declares no constructor.)
struct Command {
  std::string Table;     // table
  std::string Id;        // id
  std::string SerialNo;  // serialNo
  Bytes Command;         // command

  friend bool operator==(const struct Command&, const struct Command&) = default;
};

// A command for several devices of one table.
struct BatchCommand {
  std::string Table;                             // table
  std::optional<std::vector<std::string>> Ids;   // ids
  std::string SerialNo;                          // serialNo
  Bytes Command;                                 // command

  friend bool operator==(const BatchCommand&, const BatchCommand&) = default;
};

// An event a driver reports.
struct Event {
  std::string Table;       // table
  std::string ID;          // id
  std::string EventID;     // eventId
  std::int64_t UnixTime = 0;  // time
  Dynamic Data;            // data

  friend bool operator==(const Event&, const Event&) = default;
};

// A command-log entry.
struct Log {
  std::string SerialNo;       // serialNo
  std::string Status;         // status
  std::int64_t UnixTime = 0;  // time
  std::string Desc;           // desc

  friend bool operator==(const Log&, const Log&) = default;
};

// A reference to one record of a table, with data.
struct TableData {
  std::string TableID;               // table
  std::string ID;                    // id
  std::optional<DynamicMap> Data;    // data

  friend bool operator==(const TableData&, const TableData&) = default;
};

// A table reference.
struct Table {
  std::string ID;  // id

  friend bool operator==(const Table&, const Table&) = default;
};

// A tag with its value, as carried by warnings.
struct WarnTag {
  std::string ID;                               // id
  std::string Name;                             // name
  std::optional<::entity::TagValue> TagValue;   // tagValue
  std::optional<std::int32_t> Fixed;            // fixed
  std::optional<double> Mod;                    // mod
  std::optional<::entity::Range> Range;         // range
  Dynamic Value;                                // value

  friend bool operator==(const WarnTag&, const WarnTag&) = default;
};

// A warning a driver raises.
struct Warn {
  std::string ID;                                        // id
  std::string TableId;                                   // tableId
  std::string TableDataId;                               // tableDataId
  std::string Level;                                     // level
  std::string Ruleid;                                    // ruleid
  std::optional<std::vector<WarnTag>> Fields;            // fields
  std::optional<std::vector<std::string>> WarningType;   // type
  WarnProcessed Processed;                               // processed
  std::optional<Timestamp> Time;                         // time (absent = now)
  bool Alert = false;                                    // alert
  WarnStatus Status;                                     // status
  bool Handle = false;                                   // handle
  std::string Desc;                                      // desc

  friend bool operator==(const Warn&, const Warn&) = default;
};

// The published form of a warning.
struct WarnSend {
  std::string ID;                                        // id
  ::entity::Table Table;                                 // table
  ::entity::TableData TableData;                         // tableData
  std::string Level;                                     // level
  std::string Ruleid;                                    // ruleid
  std::optional<std::vector<WarnTag>> Fields;            // fields
  std::optional<std::vector<std::string>> WarningType;   // type
  WarnProcessed Processed;                               // processed
  std::string Time;                                      // time
  bool Alert = false;                                    // alert
  WarnStatus Status;                                     // status
  bool Handle = false;                                   // handle
  std::string Desc;                                      // desc

  friend bool operator==(const WarnSend&, const WarnSend&) = default;
};

struct WarnRecoveryData {
  std::optional<Timestamp> Time;                // recoveryTime (absent = now)
  std::optional<std::vector<WarnTag>> Fields;   // recoveryFields

  friend bool operator==(const WarnRecoveryData&, const WarnRecoveryData&) = default;
};

// The recovery of one or more warnings.
struct WarnRecovery {
  std::optional<std::vector<std::string>> ID;  // id
  WarnRecoveryData Data;                       // data

  friend bool operator==(const WarnRecovery&, const WarnRecovery&) = default;
};

struct WarnRecoveryDataSend {
  std::string Time;                             // recoveryTime
  std::optional<std::vector<WarnTag>> Fields;   // recoveryFields

  friend bool operator==(const WarnRecoveryDataSend&, const WarnRecoveryDataSend&) = default;
};

// The published form of a warning recovery.
struct WarnRecoverySend {
  std::optional<std::vector<std::string>> ID;  // id
  WarnRecoveryDataSend Data;                   // data

  friend bool operator==(const WarnRecoverySend&, const WarnRecoverySend&) = default;
};

// The reply envelope returned on the request streams.
struct GrpcResult {
  std::int64_t Code = 0;  // code
  std::string Error;      // error
  Dynamic Result;         // result

  friend bool operator==(const GrpcResult&, const GrpcResult&) = default;
};

struct Device {
  std::string Id;  // id

  friend bool operator==(const Device&, const Device&) = default;
};

// One table of the start configuration.
struct table {
  std::string Id;                                // id
  std::optional<std::vector<Device>> Devices;    // devices

  friend bool operator==(const table&, const table&) = default;
};
using InstanceTable = table;

// The start configuration the platform pushes.
struct Instance {
  std::string ID;                                 // id
  std::optional<bool> Debug;                      // debug
  std::string GroupId;                            // groupId
  std::optional<std::vector<table>> Tables;       // tables

  friend bool operator==(const Instance&, const Instance&) = default;
};

}  // namespace entity

#endif  // SDK_ENTITY_ENTITY_H_
