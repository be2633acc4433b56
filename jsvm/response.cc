// Built with type information, unlike the engine's files: ResponseError's
// virtual table must be the same everywhere it is used.
#include "jsvm/internal/response.h"

#include <utility>

#include "sdk/response/response_error.h"

namespace jsvm::internal {

errors::Error NewResponseError(int64_t code, std::string message, errors::Error cause, entity::DynamicMap data) {
  return errors::WrapResponseWithField(std::move(cause), 400, "", code, entity::Dynamic::Map(std::move(data)), "{}",
                                       message);
}

}  // namespace jsvm::internal
