#ifndef SDK_SYNC_WAKE_FD_H_
#define SDK_SYNC_WAKE_FD_H_

// A wake-up a thread can poll beside its sockets: an eventfd, non-blocking
// and closed on exec. Any thread may Notify; the thread that polls fd()
// Drains it once it woke, before it looks at what it was woken for, so that
// a Notify made after that look wakes it again.

#include "sdk/errors/result.h"

namespace concurrent {

// Owns its descriptor. Notify and Drain are thread-safe (they are single
// system calls on the descriptor); Make and destruction are not.
class WakeFd {
 public:
  // A new wake-up, not notified; otherwise an error whose text is the
  // system's reason alone (callers say what failed).
  static errors::Result<WakeFd> Make();

  WakeFd() = default;  // no descriptor: fd() is -1, Notify and Drain do nothing
  WakeFd(WakeFd&& other) noexcept;
  WakeFd& operator=(WakeFd&& other) noexcept;
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  ~WakeFd();

  // The descriptor to poll for POLLIN; -1 when there is none.
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Makes fd() readable until the next Drain. Notifies made before that
  // Drain count as one.
  void Notify() const;
  // Makes fd() unreadable again; returns whether it was notified.
  bool Drain() const;

 private:
  explicit WakeFd(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace concurrent

#endif  // SDK_SYNC_WAKE_FD_H_
