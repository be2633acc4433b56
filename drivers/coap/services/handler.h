#ifndef DRIVERS_COAP_SERVICES_HANDLER_H_
#define DRIVERS_COAP_SERVICES_HANDLER_H_

// The handling of one CoAP message on a route: the payload through the
// route's ParseHandle, the items grouped into one point per device and
// written, and the acknowledgement.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "drivers/coap/models/coap_setting.h"
#include "drivers/coap/services/access.h"
#include "sdk/logger/line_limit.h"
#include "drivers/coap/models/config.h"
#include "drivers/coap/mycoap/mux.h"
#include "sdk/driver/app.h"

namespace services {

// The devices of one start, by id, with their merged data points.
using DeviceTable = std::unordered_map<std::string, models::Device>;

// The reply text when the script gives none.
inline constexpr const char* kDefaultAck = "Data Received.";

// Points dropped because their sender may not write their device, counted
// over the life of the driver. Thread-safe.
struct Refusals {
  std::atomic<uint64_t> keyedDeviceOverPlainUdp{0};
  std::atomic<uint64_t> notThisIdentity{0};
  logger::LineLimit lines{5, std::chrono::seconds(1)};  // WARN lines about them
};

// What a route's handler is bound to: the route, the device table, the
// access rules and the App of the start that built it. Immutable; shared by
// the handlers of that start.
struct RouteBinding {
  std::shared_ptr<const models::CoapSetting> route;
  std::shared_ptr<const DeviceTable> devices;
  std::shared_ptr<const Access> access;  // null: everyone writes every device
  std::shared_ptr<Refusals> refusals;
  driver::App* app = nullptr;  // the process's application object
};

// Handles one message: the payload through the script, the points written,
// then the reply through `respond`: the acknowledgement for a confirmable
// message whose payload the script decoded, and nothing otherwise (no parse
// function, a failed call, a result that does not decode, a message of
// another type). The script runs on the calling thread; the points are
// handed to the broker without waiting for it, and the reply goes out when
// every one of them is published or has failed (from the thread that
// learns the last outcome). Failures are logged. Thread-safe: calls into
// the script are serialised by its runtime.
void HandleMessage(const RouteBinding& binding, const mycoap::Request& request, mycoap::Responder respond);

}  // namespace services

#endif  // DRIVERS_COAP_SERVICES_HANDLER_H_
