#ifndef SDK_ERRORS_ERROR_H_
#define SDK_ERRORS_ERROR_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace errors {

// A typed detail that an error can carry besides its text (for example a
// response error with status and code). Each detail type supplies a unique
// key so it can be found again without RTTI.
class Detail {
 public:
  virtual ~Detail() = default;
  virtual const void* TypeKey() const = 0;
};

// Error is the one failure value every module returns: either success (the
// default) or a message text that is shown to callers exactly as written.
// An error may wrap a cause, which stays retrievable with Cause() and As<T>(),
// and may carry one Detail. Errors are immutable and cheap to copy.
// Thread-safe: an Error can be read from any thread.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message);

  // An error whose text is `message` and which keeps `cause` retrievable.
  // The text is written by the caller, usually including the cause's text.
  static Error Wrap(std::string message, Error cause);

  // An error with text `message` carrying `detail`.
  static Error WithDetail(std::string message, std::shared_ptr<const Detail> detail,
                          Error cause = Error());

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }

  // The exact text; empty for success.
  const std::string& message() const;

  // The wrapped cause, or success when there is none.
  Error Cause() const;

  // The first detail of type T along the chain of causes, or nullptr.
  template <class T>
  const T* As() const;

  // True when this error or one of its causes is `target` (same object).
  bool Is(const Error& target) const;

  // Marks a value as deliberately ignored.
  void IgnoreError() const {}

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

struct Error::Rep {
  std::string message;
  std::shared_ptr<const Detail> detail;
  Error cause;
};

template <class T>
const T* Error::As() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r->detail != nullptr && r->detail->TypeKey() == T::kTypeKey()) {
      return static_cast<const T*>(r->detail.get());
    }
  }
  return nullptr;
}

// An error with the given text.
inline Error New(std::string message) { return Error(std::move(message)); }

// An error with a fmt-formatted text.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wraps `cause`: the text is formatted, the cause stays retrievable.
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(fmt::format(format, std::forward<Args>(args)...), std::move(cause));
}

}  // namespace errors

template <>
struct fmt::formatter<errors::Error> : fmt::formatter<std::string_view> {
  auto format(const errors::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

#endif  // SDK_ERRORS_ERROR_H_
