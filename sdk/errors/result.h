#ifndef SDK_ERRORS_RESULT_H_
#define SDK_ERRORS_RESULT_H_

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/errors/error.h"

namespace errors {

// The error of a Result built from a success Error instead of a value.
inline constexpr std::string_view kResultWithoutValue = "internal error: result built from success without a value";

// Result<T> holds either a value or a failing Error; a Result never reports
// ok() without a value. Thread-compatible.
template <class T>
class [[nodiscard]] Result {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): allows `return value;`
  Result(T value) : value_(std::move(value)) {}
  // NOLINTNEXTLINE(google-explicit-constructor): allows `return error;`
  // A success Error carries no value, so it becomes kResultWithoutValue.
  Result(Error error) : error_(error.ok() ? Error(std::string(kResultWithoutValue)) : std::move(error)) {}

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }

  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace errors

#define ERRORS_CONCAT_INNER_(a, b) a##b
#define ERRORS_CONCAT_(a, b) ERRORS_CONCAT_INNER_(a, b)

// Returns the error of `expr` (an Error) from the enclosing function.
#define RETURN_IF_ERROR(expr)                              \
  do {                                                     \
    ::errors::Error errors_status_ = (expr);               \
    if (!errors_status_.ok()) return errors_status_;       \
  } while (0)

// Declares or assigns `lhs` from the value of a Result, or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL_(ERRORS_CONCAT_(errors_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                           \
  if (!tmp.ok()) return tmp.error();           \
  lhs = std::move(tmp).value()

#endif  // SDK_ERRORS_RESULT_H_
