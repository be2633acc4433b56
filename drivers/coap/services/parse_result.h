#ifndef DRIVERS_COAP_SERVICES_PARSE_RESULT_H_
#define DRIVERS_COAP_SERVICES_PARSE_RESULT_H_

// What a ParseHandle result means to the driver: items naming a device, a
// data point and a value, and the reply text.

#include <string>
#include <vector>

#include "sdk/entity/dynamic.h"
#include "sdk/errors/result.h"

namespace services {

// One item of a result.
struct DataResult {
  std::string NodeID;     // nodeID: the device id
  std::string TagID;      // tagID: the data-point id within the device
  entity::Dynamic Value;  // value: every number a float64, as JSON reads it
  std::string Ack;        // ack: read, never used
};

struct ParseResult {
  std::vector<DataResult> Points;  // Points
  std::string Ack;                 // Ack: the reply; empty for the default
};

// The failures of DecodeParseResult, in the words the handler logs.
inline constexpr const char* kEncodeFailed = "序列化数据失败";
inline constexpr const char* kDecodeFailed = "反序列化数据失败";

// Reads a script's result as if it had gone through JSON text and back: a
// value JSON cannot carry (NaN, an infinity) fails with kEncodeFailed; a
// result that is not an object (a list, a text, a number), or a key of the
// wrong kind, fails with kDecodeFailed; null (or undefined) is an empty
// result. Keys match without regard to letter case, an exact match
// preferred; unknown keys are ignored; every number becomes a float64 and
// bytes their Base64 text.
errors::Result<ParseResult> DecodeParseResult(const entity::Dynamic& value);

}  // namespace services

#endif  // DRIVERS_COAP_SERVICES_PARSE_RESULT_H_
