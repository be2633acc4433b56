// The point-writing pipeline: table resolution, per-field conversion by the
// tag's rules, the previous-value store, and one publish per point.

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "sdk/app/application.h"
#include "sdk/app/internal/write_context.h"
#include "sdk/convert/convert_tag.h"
#include "sdk/decimal/decimal.h"
#include "sdk/entity/json.h"
#include "sdk/entity/unix_time.h"
#include "sdk/logger/logger.h"
#include "sdk/numberx/convert.h"
#include "sdk/text/ascii.h"
#include "sdk/text/unicode.h"

namespace driver {

namespace {

// The bytes of `bytes` as a text view, for the text helpers.
std::string_view AsText(const entity::Bytes& bytes) {
  // The view borrows the bytes, so they must outlive it.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A float as printf's %f would show it, with NaN and the infinities spelled
// as NaN, +Inf and -Inf.
std::string FloatText(double v) {
  // Handled first because fmt would print these as nan, inf and -inf.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:f}", v);
}

}  // namespace

// Blocks until the publish returns. The clock starts after the checks, so the recorded time covers
// conversion and publish, and a failure in either goes through the same Record call.
errors::Error app::WritePoints(const entity::Point& point) {
  internal::WriteContext ctx("写数据点值");
  ASSIGN_OR_RETURN(std::string table, resolveTable(point.Table, point.ID));
  if (point.ID.empty()) return errors::New("设备id为空");
  if (!point.Fields || point.Fields->empty()) return errors::New("采集数据有空值");
  const auto began = std::chrono::steady_clock::now();
  errors::Error outcome = writePoints(ctx.ForTable(table), table, point);
  pointCounters_.Record(began, outcome);
  return outcome;
}

// Every path ends in one call of done: directly on this thread for a refusal, otherwise from the
// callback handed to the queue.
void app::WritePointsAsync(const entity::Point& point, std::function<void(errors::Error)> done) {
  internal::WriteContext ctx("写数据点值");
  // Holds done by reference, so it must not be used once done has been moved into the publish
  // callback below.
  auto refuse = [&](errors::Error why) {
    pointCounters_.Refused();
    done(std::move(why));
  };
  errors::Result<std::string> table = resolveTable(point.Table, point.ID);
  if (!table.ok()) return refuse(table.error());
  if (point.ID.empty()) return refuse(errors::New("设备id为空"));
  if (!point.Fields || point.Fields->empty()) return refuse(errors::New("采集数据有空值"));
  const context::Context table_ctx = ctx.ForTable(*table);
  errors::Result<Prepared> prepared = preparePoint(table_ctx, *table, point);
  if (!prepared.ok()) return refuse(prepared.error());
  // The clock starts here, after conversion. The callback captures this, so the application object
  // must still exist when the answer arrives.
  mq_->PublishAsync(table_ctx, prepared->topic, std::move(prepared->payload),
                    [this, began = std::chrono::steady_clock::now(), done = std::move(done)](errors::Error outcome) {
                      pointCounters_.Record(began, outcome);
                      done(std::move(outcome));
                    });
}

errors::Error app::writePoints(const context::Context& ctx, const std::string& table, const entity::Point& point) {
  ASSIGN_OR_RETURN(Prepared prepared, preparePoint(ctx, table, point));
  return mq_->Publish(ctx, prepared.topic, prepared.payload);
}

// Converts the fields one by one and builds topic and payload without publishing. A bad field is
// logged and dropped, not fatal: three fields with one NaN still give a message with two. Only a
// point with no field left, or one that cannot be encoded, is an error.
errors::Result<app::Prepared> app::preparePoint(const context::Context& ctx, const std::string& table,
                                                const entity::Point& point) {
  // The context logger is built only when a line is written: most points
  // log nothing, and building it reads the process logger's identity.
  std::optional<logger::Logger> context_log;
  auto log = [&]() -> const logger::Logger& {
    if (!context_log) context_log = logger::WithContext(ctx);
    return *context_log;
  };
  entity::DynamicMap fields;
  const std::string& device = point.ID;
  static const std::vector<entity::Field> kNoFields;
  for (const entity::Field& field : point.Fields ? *point.Fields : kNoFields) {
    const entity::Dynamic& value = field.Value;
    const std::string& tag = field.Tag.ID;
    // Tested before the tag, so a field lacking both value and tag logs only this warning.
    if (value.is_absent()) {
      log().Warnf("设备数据点值为空,表:**{}**,设备:**{}**", table, device);
      continue;
    }
    if (text::IsBlank(tag)) {
      log().Errorf("设备数据点标识为空,表:**{}**,设备:**{}**", table, device);
      continue;
    }
    auto invalid = [&](const std::string& shown) {
      log().Errorf("设备数据点值不合法,表:**{}**,设备:**{}**,数据点:{},值:{}", table, device, tag, shown);
    };

    // Numeric kinds set the reading and break to the scaling below. The other branches store or
    // drop the field themselves, and their continue moves the loop on to the next field.
    std::optional<decimal::Decimal> reading;
    switch (value.kind()) {
      case entity::Kind::kBytes:
        // Bytes skip scaling and range rules: 0x01 0xAB is published as the text "hex__01ab".
        fields[tag] = entity::Dynamic::Text("hex__" + text::LowerHex(AsText(value.bytes())));
        continue;
      case entity::Kind::kFloat32:
      case entity::Kind::kFloat64: {
        double v = value.kind() == entity::Kind::kFloat32 ? static_cast<double>(value.float32()) : value.float64();
        if (!std::isfinite(v)) {
          invalid(FloatText(v));
          continue;
        }
        // The widened double serves for the finite check only. A float32 is converted from its own
        // value, since 0.1f widened to double is already 0.10000000149011612.
        reading = value.kind() == entity::Kind::kFloat32 ? decimal::Decimal::FromFloat32(value.float32())
                                                         : decimal::Decimal::FromFloat64(v);
        break;
      }
      case entity::Kind::kInt:
      case entity::Kind::kInt8:
      case entity::Kind::kInt16:
      case entity::Kind::kInt32:
      case entity::Kind::kInt64:
        reading = decimal::Decimal(value.int_value());
        break;
      case entity::Kind::kUint:
      case entity::Kind::kUint8:
      case entity::Kind::kUint16:
      case entity::Kind::kUint32:
      case entity::Kind::kUint64:
        // Readings go through a signed 64-bit integer; larger ones would
        // change sign there, so they are refused rather than misreported.
        if (value.uint_value() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          // 9223372036854775807 still passes. One more is logged in its unsigned form and dropped.
          invalid(std::to_string(value.uint_value()));
          continue;
        }
        reading = decimal::Decimal(static_cast<int64_t>(value.uint_value()));
        break;
      default: {
        // Kinds not listed above are coerced with an empty type name and stored as they come out,
        // without the tag's scaling or range rule.
        auto coerced = numberx::GetValueByType("", value);
        if (!coerced.ok()) {
          log().Errorf("设备数据点转类型失败,表:**{}**,设备:**{}**,数据点:**{}**,错误: {}", table, device, tag,
                     coerced.error());
          continue;
        }
        fields[tag] = std::move(*coerced);
        continue;
      }
    }

    // From here the reading is set, as each branch that left it empty has already continued.
    decimal::Decimal val = convert::Value(field.Tag, *reading);
    // Only a range rule reads or keeps the previous value.
    std::string key;
    std::optional<decimal::Decimal> pre;
    if (field.Tag.Range) {
      // Table and device are part of the key so that equal tags on different devices keep separate
      // histories, as in "t1__d1__temp".
      key = fmt::format("{}__{}__{}", table, device, tag);
      // Stays empty when nothing is stored yet, so the range rule must cope with a first reading
      // that has no predecessor.
      if (auto stored = cacheValue_.Load(key)) pre = decimal::Decimal::FromFloat64(*stored);
    }
    convert::RangeResult r = convert::Range(field.Tag.Range, pre, val);
    // A scaled value beyond the float range cannot be published or kept.
    if ((r.newValue && !std::isfinite(*r.newValue)) || (r.rawValue && !std::isfinite(*r.rawValue))) {
      invalid(val.String());
      continue;
    }
    if (r.newValue) {
      fields[tag] = entity::Dynamic::Float64(*r.newValue);
      // Saved before the publish, so the next reading is compared with this one even if the broker
      // does not take the message. The key is empty when the tag has no range rule.
      if (r.isSave && !key.empty()) cacheValue_.Store(key, *r.newValue);
    }
    // The raw value travels beside the accepted one under its own name: tag temp can yield temp,
    // temp__invalid and temp__invalid__type in one message.
    if (r.rawValue) fields[tag + "__invalid"] = entity::Dynamic::Float64(*r.rawValue);
    if (!r.invalidType.empty()) fields[tag + "__invalid__type"] = entity::Dynamic::Text(r.invalidType);
  }
  // Reached with nothing when every field was dropped, or when the range rule returned no value
  // for any of them.
  if (fields.empty()) return errors::New("数据点为空值");

  entity::WritePoint message;
  message.ID = device;
  message.CID = point.CID;
  message.Source = "device";
  message.Fields = std::move(fields);
  // A time of 0 means the caller gave none, and the current time in milliseconds is used.
  message.UnixTime = point.UnixTime != 0 ? point.UnixTime : entity::NowMillis();
  message.FieldTypes = point.FieldTypes;
  ASSIGN_OR_RETURN(std::string payload, entity::ToJson(message));
  // The level is tested first so that the context logger is not built for a line that would be
  // discarded. The payload must be logged before it is moved out below.
  if (logger::Default().Enabled(logger::Level::kDebug)) log().Debugf("保存数据,{}", payload);
  // The topic is returned as segments in this order, leaving the joining to the queue.
  return Prepared{{"data", Cfg.Project, table, device}, std::move(payload)};
}

}  // namespace driver
