// Warnings, warning recoveries and log lines for the platform's users, all
// published on the message queue.

#include <chrono>
#include <ctime>

#include "sdk/app/application.h"
#include "sdk/app/internal/write_context.h"
#include "sdk/entity/json.h"
#include "sdk/logger/logger.h"

namespace driver {

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// The current time with the local zone's offset.
entity::Timestamp LocalNow() {
  // tm_gmtoff is the offset east of UTC in seconds with daylight saving included, 28800 for UTC+8.
  // localtime_r fills the caller's own tm, so concurrent callers do not share a buffer.
  auto now = system_clock::now();
  std::time_t secs = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return entity::Timestamp{now, static_cast<int32_t>(tm.tm_gmtoff)};
}

// RFC 3339 to the second, in the timestamp's own zone.
errors::Result<std::string> SecondsText(entity::Timestamp t) {
  // Rounds towards the past, so 09.5 s becomes 09 s. Only the instant changes; the offset stays.
  t.instant = std::chrono::floor<seconds>(t.instant);
  return entity::FormatRfc3339(t);
}

}  // namespace

// Publishes on warningStorage/<project>/<table>/<device>. Each check or conversion that fails
// returns before Publish, so no partial warning goes out.
errors::Error app::WriteWarning(const entity::Warn& warn) {
  internal::WriteContext ctx("写报警");
  // May find the table through the device. It runs first, so its error comes before the one for a
  // missing device id.
  ASSIGN_OR_RETURN(std::string table, resolveTable(warn.TableId, warn.TableDataId));
  if (warn.TableDataId.empty()) return errors::New("设备id为空");
  if (table.empty()) return errors::New("表id为空");
  context::Context write_ctx = ctx.ForTable(table);

  entity::WarnSend send;
  send.ID = warn.ID;
  send.Table.ID = table;
  // The table stays empty inside this part; the resolved id travels in send.Table.
  send.TableData = entity::TableData{"", warn.TableDataId, std::nullopt};
  send.Level = warn.Level;
  send.Ruleid = warn.Ruleid;
  send.Fields = warn.Fields;
  send.WarningType = warn.WarningType;
  send.Processed = warn.Processed;
  ASSIGN_OR_RETURN(send.Time, SecondsText(warn.Time.value_or(LocalNow())));
  send.Alert = warn.Alert;
  send.Status = warn.Status;
  send.Handle = warn.Handle;
  send.Desc = warn.Desc;
  ASSIGN_OR_RETURN(std::string payload, entity::ToJson(send));
  return mq_->Publish(write_ctx, {"warningStorage", Cfg.Project, table, warn.TableDataId}, payload);
}

// Unlike WriteWarning this looks no table up: the caller must give the table, the device and at
// least one warning id.
errors::Error app::WriteWarningRecovery(const std::string& table, const std::string& id,
                                        const entity::WarnRecovery& recovery) {
  internal::WriteContext ctx("写报警");
  if (table.empty()) return errors::New("表id为空");
  if (id.empty()) return errors::New("设备id为空");
  if (!recovery.ID || recovery.ID->empty()) return errors::New("报警id为空");
  context::Context write_ctx = ctx.ForTable(table);

  entity::WarnRecoverySend send;
  send.ID = recovery.ID;
  ASSIGN_OR_RETURN(send.Data.Time, SecondsText(recovery.Data.Time.value_or(LocalNow())));
  send.Data.Fields = recovery.Data.Fields;
  ASSIGN_OR_RETURN(std::string payload, entity::ToJson(send));
  return mq_->Publish(write_ctx, {"warningUpdate", Cfg.Project, table, id}, payload);
}

// Shared end of the Log methods; `topic` holds the parts of the topic in order. The time is local
// and carries no zone.
void app::publishLogLine(std::vector<std::string> topic, const entity::Dynamic& message) {
  std::time_t secs = std::time(nullptr);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string payload;
  entity::JsonWriter w(&payload);
  w.BeginObject();
  w.Key("message");
  w.Value(message);
  w.Key("time");
  // tm_year counts from 1900 and tm_mon from 0: 124 and 2 are March 2024.
  w.String(fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec));
  w.EndObject();
  // A message that cannot be written as JSON is dropped here, so no broken payload is published.
  if (!w.status().ok()) return;
  // Log lines never report a failure: the publish result is dropped.
  mq_->Publish(context::Context(), topic, payload).IgnoreError();
}

// This and the next three differ only in the level part of the topic, by which subscribers can
// select.
void app::LogDebug(const std::string& table, const std::string& id, const entity::Dynamic& message) {
  publishLogLine({"logs", Cfg.Project, "debug", table, id}, message);
}
void app::LogInfo(const std::string& table, const std::string& id, const entity::Dynamic& message) {
  publishLogLine({"logs", Cfg.Project, "info", table, id}, message);
}
void app::LogWarn(const std::string& table, const std::string& id, const entity::Dynamic& message) {
  publishLogLine({"logs", Cfg.Project, "warn", table, id}, message);
}
void app::LogError(const std::string& table, const std::string& id, const entity::Dynamic& message) {
  publishLogLine({"logs", Cfg.Project, "error", table, id}, message);
}
// Adds no project or level, so the caller's topic must already contain what subscribers expect.
void app::Log(const std::string& topic, const entity::Dynamic& message) {
  publishLogLine({"logs", topic}, message);
}

}  // namespace driver
