#ifndef DRIVERS_COAP_MODELS_COAP_SETTING_H_
#define DRIVERS_COAP_MODELS_COAP_SETTING_H_

#include <memory>
#include <string>

#include "jsvm/vm.h"

namespace models {

// One route: the path a table or a device is served on and the script
// functions that decode its payloads. A table-level route has ModelId and
// Method set, a device-level route NodeId.
//
// The functions keep the script runtime they were made in alive (see
// jsvm::Callable). A plain value, thread-compatible; the callables
// themselves are thread-safe.
struct CoapSetting {
  std::string Url;      // url
  std::string ModelId;  // modelId: the table id of a table-level route
  std::string NodeId;   // nodeId: the device id of a device-level route
  std::string Method;   // method
  // The script's ParseHandle and CommandHandle; null when the script does
  // not define them.
  std::shared_ptr<jsvm::Callable> ParseHandle;
  std::shared_ptr<jsvm::Callable> CommandHandle;
};

// The JSON form of a route, for log lines: url, modelId, nodeId and method,
// each left out when empty; the functions are not written.
std::string ToJson(const CoapSetting& setting);

}  // namespace models

#endif  // DRIVERS_COAP_MODELS_COAP_SETTING_H_
