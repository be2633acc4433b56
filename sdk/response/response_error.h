#ifndef SDK_RESPONSE_RESPONSE_ERROR_H_
#define SDK_RESPONSE_RESPONSE_ERROR_H_

// ResponseError: an error that also carries what a service-style failure
// response needs (HTTP-style status, application code, offending field, extra
// data). It travels inside errors::Error as a Detail; read it back with
// `err.As<errors::ResponseError>()`.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "sdk/entity/dynamic.h"
#include "sdk/errors/error.h"

namespace errors {

// Immutable once built; thread-safe to read.
class ResponseError : public Detail {
 public:
  static const void* kTypeKey();
  const void* TypeKey() const override { return kTypeKey(); }

  // The error text: the underlying error's text when there is one, else
  // Message.
  std::string Error() const { return ERR.ok() ? Message : ERR.message(); }

  std::int64_t Code = 0;        // application error code
  std::string Message;          // the formatted message
  std::int64_t StatusCode = 0;  // HTTP-style status, e.g. 400
  errors::Error ERR;            // the underlying error; success when absent
  std::string Field;            // input field concerned; may be empty
  entity::Dynamic Data;         // extra data; absent when none
};

// Wraps `r` into an Error whose text is r.Error() and whose cause is r.ERR.
errors::Error ToError(ResponseError r);

// Message is the formatted text, ERR a plain error with the same text.
template <class... Args>
errors::Error NewResponse(std::int64_t status, std::int64_t code, entity::Dynamic data,
                          fmt::format_string<Args...> format, Args&&... args) {
  ResponseError r;
  r.Message = fmt::format(format, std::forward<Args>(args)...);
  r.StatusCode = status;
  r.Code = code;
  r.Data = std::move(data);
  r.ERR = errors::Error(r.Message);
  return ToError(std::move(r));
}

// As NewResponse, and sets Field.
template <class... Args>
errors::Error NewResponseWithField(std::int64_t status, std::string field, std::int64_t code,
                                   entity::Dynamic data, fmt::format_string<Args...> format,
                                   Args&&... args) {
  ResponseError r;
  r.Message = fmt::format(format, std::forward<Args>(args)...);
  r.StatusCode = status;
  r.Field = std::move(field);
  r.Code = code;
  r.Data = std::move(data);
  r.ERR = errors::Error(r.Message);
  return ToError(std::move(r));
}

// Status 400, no field, an empty map as data.
template <class... Args>
errors::Error New400Response(std::int64_t code, fmt::format_string<Args...> format, Args&&... args) {
  return NewResponseWithField(400, "", code, entity::Dynamic::Map({}), format,
                              std::forward<Args>(args)...);
}

// Message is the formatted text. With an underlying error (`err` not ok) the
// text is err's text and err stays retrievable as the cause; without one the
// text is Message.
template <class... Args>
errors::Error WrapResponseWithField(errors::Error err, std::int64_t status, std::string field,
                                    std::int64_t code, entity::Dynamic data,
                                    fmt::format_string<Args...> format, Args&&... args) {
  ResponseError r;
  r.Message = fmt::format(format, std::forward<Args>(args)...);
  r.StatusCode = status;
  r.Field = std::move(field);
  r.Code = code;
  r.Data = std::move(data);
  r.ERR = std::move(err);
  return ToError(std::move(r));
}

}  // namespace errors

#endif  // SDK_RESPONSE_RESPONSE_ERROR_H_
