// Built with type information, unlike the engine's files: the virtual
// tables of ResponseError and of the runtime's error details must be the
// same everywhere they are used.
#include "jsvm/internal/response.h"

#include <memory>
#include <utility>

#include "jsvm/vm.h"
#include "sdk/response/response_error.h"

namespace jsvm {
namespace internal {
namespace {

// Marks the error of a call whose result cannot be encoded.
class NotEncodable final : public errors::Detail {
 public:
  static const void* kTypeKey() {
    static const char key = 0;
    return &key;
  }
  const void* TypeKey() const override { return kTypeKey(); }
};

}  // namespace

errors::Error NotEncodableError(std::string message) {
  return errors::Error::WithDetail(std::move(message), std::make_shared<NotEncodable>());
}

errors::Error NewResponseError(int64_t code, std::string message, errors::Error cause, entity::DynamicMap data) {
  return errors::WrapResponseWithField(std::move(cause), 400, "", code, entity::Dynamic::Map(std::move(data)), "{}",
                                       message);
}

}  // namespace internal

bool IsNotEncodable(const errors::Error& error) { return error.As<internal::NotEncodable>() != nullptr; }

}  // namespace jsvm
