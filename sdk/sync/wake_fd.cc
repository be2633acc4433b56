#include "sdk/sync/wake_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace concurrent {

errors::Result<WakeFd> WakeFd::Make() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return errors::New(std::system_category().message(errno));
  return WakeFd(fd);
}

WakeFd::WakeFd(WakeFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WakeFd& WakeFd::operator=(WakeFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

WakeFd::~WakeFd() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeFd::Notify() const {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  // Fails only when the counter is full, and then fd() is readable anyway.
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

bool WakeFd::Drain() const {
  if (fd_ < 0) return false;
  // An eventfd hands its whole count to one read.
  uint64_t count = 0;
  return ::read(fd_, &count, sizeof count) > 0;
}

}  // namespace concurrent
