#include "drivers/coap/services/handler.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "drivers/coap/services/parse_result.h"
#include "jsvm/vm.h"
#include "sdk/entity/unix_time.h"
#include "sdk/logger/logger.h"
#include "sdk/text/unicode.h"

namespace services {

namespace {

// The first data point of `device` named `tag` (letter case counts).
const models::Tag* FindTag(const models::Device& device, const std::string& tag) {
  for (const models::Tag& t : device.DeviceConfig.Tags) {
    if (t.ID == tag) return &t;
  }
  return nullptr;
}

// Groups the items per device, in the order devices first appear, each with
// its fields in item order: one point per device.
// Whether the sender of `request` may write `device`; a refusal is counted
// and logged (a few lines a second at most).
bool MayWrite(const RouteBinding& binding, const mycoap::Request& request, const std::string& device) {
  if (binding.access == nullptr) return true;
  const Access::Verdict verdict = binding.access->MayWrite(request.identity, device);
  if (verdict == Access::Verdict::kAllowed) return true;
  std::string why;
  if (verdict == Access::Verdict::kKeyedDeviceOverPlainUdp) {
    if (binding.refusals) binding.refusals->keyedDeviceOverPlainUdp.fetch_add(1, std::memory_order_relaxed);
    why = fmt::format("coap: points for device {} from {} dropped: the device has a key and the message came "
                      "without DTLS",
                      device, request.from.String());
  } else {
    if (binding.refusals) binding.refusals->notThisIdentity.fetch_add(1, std::memory_order_relaxed);
    why = fmt::format("coap: points for device {} dropped: DTLS identity {} may not write it", device,
                      request.identity);
  }
  if (binding.refusals) {
    logger::LineLimit::Verdict line = binding.refusals->lines.Allow();
    if (!line.write) return false;
    if (line.left_out > 0) logger::Warnf("coap: {} more dropped-point lines left out", line.left_out);
  }
  logger::Warnf("{}", why);
  return false;
}

std::vector<entity::Point> PointsOf(const RouteBinding& binding, const mycoap::Request& request,
                                    std::vector<DataResult>& items) {
  std::vector<entity::Point> points;
  std::unordered_map<std::string, size_t> point_of;
  std::unordered_map<std::string, bool> allowed;  // per device, asked once
  for (DataResult& item : items) {
    auto device = binding.devices->find(item.NodeID);
    if (device == binding.devices->end()) {
      logger::Errorf("未找到资产,ID={}", item.NodeID);
      continue;
    }
    auto [verdict, asked] = allowed.try_emplace(item.NodeID, false);
    if (asked) verdict->second = MayWrite(binding, request, item.NodeID);
    if (!verdict->second) continue;
    const models::Tag* tag = FindTag(device->second, item.TagID);
    if (tag == nullptr) continue;
    auto [at, added] = point_of.try_emplace(item.NodeID, points.size());
    if (added) {
      entity::Point& point = points.emplace_back();
      point.ID = item.NodeID;
      // The table of the configuration this route and script belong to,
      // not whatever configuration is in force by the time the point is
      // written. Empty for a device several tables list, which the writer
      // refuses.
      point.Table = device->second.DeviceConfig.Settings.Model;
      point.Fields.emplace();
    }
    points[at->second].Fields->push_back(entity::Field{static_cast<const entity::Tag&>(*tag), std::move(item.Value)});
  }
  return points;
}

// How a call that ran past its time limit fails.
constexpr std::string_view kTimedOut = "script ran past its time limit";

// The reply of one message, sent when the last of its points is written.
struct Outstanding {
  std::atomic<size_t> left;
  std::optional<mycoap::Message> reply;
  mycoap::Responder respond;
};

}  // namespace

void HandleMessage(const RouteBinding& binding, const mycoap::Request& request, mycoap::Responder respond) {
  const models::CoapSetting& route = *binding.route;
  if (!route.ParseHandle) return respond(std::nullopt);
  const mycoap::Message& message = request.message;
  const auto began = std::chrono::steady_clock::now();
  errors::Result<entity::Dynamic> value =
      route.ParseHandle->Call(entity::Dynamic::Text(text::ToValidUtf8(message.payload)));
  if (ScriptCounters* counters = binding.scripts.get()) {
    counters->calls.fetch_add(1, std::memory_order_relaxed);
    counters->latency.Observe(std::chrono::steady_clock::now() - began);
    if (!value.ok()) {
      counters->failures.fetch_add(1, std::memory_order_relaxed);
      if (value.error().message().find(kTimedOut) != std::string::npos) {
        counters->timeouts.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  if (!value.ok() && jsvm::IsNotEncodable(value.error())) {
    // A function somewhere in the result: nothing a reply or a point can
    // carry, like a NaN.
    logger::Warnf("{}", kEncodeFailed);
    return respond(std::nullopt);
  }
  if (!value.ok()) {
    logger::Errorf("脚本ParseHandle执行错误,url:{},{}", route.Url, value.error());
    return respond(std::nullopt);
  }
  errors::Result<ParseResult> result = DecodeParseResult(*value);
  if (!result.ok()) {
    logger::Warnf("{}", result.error());
    return respond(std::nullopt);
  }
  std::optional<mycoap::Message> reply;
  if (message.type == mycoap::kConfirmable) {
    reply = mycoap::AcknowledgementOf(message, mycoap::kContent);
    reply->options.push_back(mycoap::UintOption(mycoap::kContentFormat, mycoap::kTextPlain));
    reply->payload = result->Ack.empty() ? std::string(kDefaultAck) : std::move(result->Ack);
  }
  std::vector<entity::Point> points = PointsOf(binding, request, result->Points);
  if (points.empty()) return respond(std::move(reply));
  // The reply waits for every point's publish, whatever its outcome.
  auto outstanding = std::make_shared<Outstanding>();
  outstanding->left = points.size();
  outstanding->reply = std::move(reply);
  outstanding->respond = std::move(respond);
  for (entity::Point& point : points) {
    point.UnixTime = entity::NowMillis();
    std::string device = point.ID;
    binding.app->WritePointsAsync(point, [outstanding, device = std::move(device)](errors::Error err) {
      if (!err.ok()) logger::Errorf("发送资产 [{}] 数据错误,{}", device, err);
      if (outstanding->left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        outstanding->respond(std::move(outstanding->reply));
      }
    });
  }
}

}  // namespace services
