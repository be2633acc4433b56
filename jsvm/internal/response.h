#ifndef JSVM_INTERNAL_RESPONSE_H_
#define JSVM_INTERNAL_RESPONSE_H_

#include <cstdint>
#include <string>

#include "sdk/entity/dynamic.h"
#include "sdk/errors/error.h"

namespace jsvm::internal {

// Response error codes of the script runtime.
inline constexpr int64_t kCodeStateSetup = 100040001;
inline constexpr int64_t kCodeLibraryLoad = 100040002;
inline constexpr int64_t kCodeNotObject = 100040007;
inline constexpr int64_t kCodeNoBuffer = 100040008;
inline constexpr int64_t kCodeNotArrayBuffer = 100040009;
inline constexpr int64_t kCodeOutOfRange = 100040010;

// The failure of a call whose result holds a function (see
// jsvm::IsNotEncodable), with text `message`.
errors::Error NotEncodableError(std::string message);

// A response error with HTTP status 400 and `code`. Its text is `message`,
// or the cause's own text when `message` is empty; `data` travels with it.
errors::Error NewResponseError(int64_t code, std::string message, errors::Error cause = errors::Error(),
                               entity::DynamicMap data = {});

}  // namespace jsvm::internal

#endif  // JSVM_INTERNAL_RESPONSE_H_
