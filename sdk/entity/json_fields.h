/*
 * Ties JSON keys to struct members through one Visit function per record, which serves both
 * directions. The writer passes a visitor that emits each key and value, so the order of the v
 * calls is the order of the output. The reader passes one that looks each key up in the parsed
 * object, so there the order decides just which error is met first. A member without a v call is
 * neither written nor read.
 */
#ifndef SDK_ENTITY_JSON_FIELDS_H_
#define SDK_ENTITY_JSON_FIELDS_H_

// The field lists of entity's records: the one place that fixes their JSON
// keys and member order. Other modules include this to embed one of these
// records in a record of their own (see json_record.h).

#include "sdk/entity/entity.h"
#include "sdk/entity/json_record.h"

namespace entity {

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
  // The key differs from the member name here, so renaming the member leaves the JSON unchanged,
  // while editing the string changes the format.
  v("time", r.UnixTime);
  v("fieldTypes", r.FieldTypes);
}
// Shares its keys with Point, except that it has "source" and lacks "table".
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
  // TableID travels under the key "table", not "tableId".
  v("table", r.TableID);
  v("id", r.ID);
  v("data", r.Data);
}
ENTITY_VISIT(Table) { v("id", r.ID); }
// Repeats Tag's six keys and adds "value". The lists are independent, so a key added to Tag does
// not appear here by itself.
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
  // Written in lower case; on reading, "ruleId" matches as well because the lookup ignores ASCII
  // case.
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
// Differs from Warn in two keys: "table" and "tableData" stand where Warn has "tableId" and
// "tableDataId".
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
// Uses the same keys as WarnRecoveryData, so the two must be changed together to stay alike.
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
// A different type from Table above; the names differ only in case, and error texts show this one
// as "table".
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

}  // namespace entity

#endif  // SDK_ENTITY_JSON_FIELDS_H_
