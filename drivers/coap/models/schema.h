#ifndef DRIVERS_COAP_MODELS_SCHEMA_H_
#define DRIVERS_COAP_MODELS_SCHEMA_H_

#include <string>

namespace models {

// The schema the driver reports to the platform: what a user can enter for
// a device model ("model") or a single device ("device"): the CoAP settings,
// the data points and the commands. One object literal wrapped in
// parentheses, with DefaultScript() as the starting text of both script
// fields. Built on first use and never changed; the reference stays valid
// for the life of the process. Thread-safe.
const std::string& Schema();

// The parse script offered to users as a starting point. It defines
// ParseHandle(data): data is the payload text of a CoAP request, a JSON
// object {"id": ..., "device": {"tags": [{"id": ..., "value": ...}, ...]}};
// the result is {Points: [{nodeId, tagId, value}, ...], Ack: "设备<id>接收到数据"},
// or an empty list for a payload that is null or has no id. Invalid JSON
// throws. The parsed payload is left in the global `payload`. Same lifetime
// and thread safety as Schema().
const std::string& DefaultScript();

}  // namespace models

#endif  // DRIVERS_COAP_MODELS_SCHEMA_H_
