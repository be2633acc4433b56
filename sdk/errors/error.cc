/*
 * Builds errors as immutable shared nodes linked by cause, with a null node meaning success.
 */
#include "sdk/errors/error.h"

namespace errors {

namespace {
const std::string& EmptyText() {
  // Never freed, so the reference message() returns for success stays valid even during program
  // exit.
  static const std::string* const kEmpty = new std::string();
  return *kEmpty;
}
}  // namespace

// Even an empty message makes a failure, since ok() tests only the pointer. The success cause ends
// the chain.
Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr, Error()})) {}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, std::move(cause)}));
}

Error Error::WithDetail(std::string message, std::shared_ptr<const Detail> detail, Error cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), std::move(detail), std::move(cause)}));
}

const std::string& Error::message() const { return rep_ ? rep_->message : EmptyText(); }

Error Error::Cause() const { return rep_ ? rep_->cause : Error(); }

bool Error::Is(const Error& target) const {
  if (target.rep_ == nullptr) return rep_ == nullptr;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    // Compares node addresses, not text: copies of an error match, but two errors built separately
    // from the same message do not.
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace errors
