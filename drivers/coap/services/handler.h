#ifndef DRIVERS_COAP_SERVICES_HANDLER_H_
#define DRIVERS_COAP_SERVICES_HANDLER_H_

// The handling of one CoAP message on a route: the payload through the
// route's ParseHandle, the items grouped into one point per device and
// written, and the acknowledgement.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "drivers/coap/models/coap_setting.h"
#include "drivers/coap/models/config.h"
#include "drivers/coap/mycoap/mux.h"
#include "sdk/driver/app.h"

namespace services {

// The devices of one start, by id, with their merged data points.
using DeviceTable = std::unordered_map<std::string, models::Device>;

// The reply text when the script gives none.
inline constexpr const char* kDefaultAck = "Data Received.";

// What a route's handler is bound to: the route, the device table and the
// App of the start that built it. Immutable; shared by the handlers of that
// start.
struct RouteBinding {
  std::shared_ptr<const models::CoapSetting> route;
  std::shared_ptr<const DeviceTable> devices;
  driver::App* app = nullptr;  // the process's application object
};

// Handles one message: returns the acknowledgement for a confirmable
// message whose payload the script decoded, and nothing otherwise (no parse
// function, a failed call, a result that does not decode, a message of
// another type). Failures are logged. Thread-safe: calls into the script
// are serialised by its runtime.
std::optional<mycoap::Message> HandleMessage(const RouteBinding& binding, const mycoap::Request& request);

}  // namespace services

#endif  // DRIVERS_COAP_SERVICES_HANDLER_H_
