#ifndef DRIVERS_COAP_MYCOAP_INTERNAL_DROP_REPORT_H_
#define DRIVERS_COAP_MYCOAP_INTERNAL_DROP_REPORT_H_

// Turns a stream of dropped datagrams into at most one log line per
// interval, each line with the number dropped since the line before: a
// flood of drops must not become a flood of log lines.

#include <chrono>
#include <cstdint>

namespace mycoap::internal {

// Thread-compatible: the serving loop alone uses it.
class DropReport {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit DropReport(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // Counts one drop at `now`. Returns the number to report when a line is
  // due now (the first drop ever, or an interval after the last line), else 0.
  uint64_t Drop(TimePoint now) {
    ++pending_;
    return Due(now);
  }

  // The drops not yet reported, when a line is due at `now`; else 0.
  uint64_t Due(TimePoint now) {
    if (pending_ == 0 || (reported_ && now - last_ < interval_)) return 0;
    const uint64_t n = pending_;
    pending_ = 0;
    last_ = now;
    reported_ = true;
    return n;
  }

  bool Pending() const { return pending_ > 0; }

  // The drops not yet reported, whatever the time (for the last line).
  uint64_t Flush() {
    const uint64_t n = pending_;
    pending_ = 0;
    return n;
  }

 private:
  const std::chrono::steady_clock::duration interval_;
  uint64_t pending_ = 0;
  bool reported_ = false;
  TimePoint last_{};
};

}  // namespace mycoap::internal

#endif  // DRIVERS_COAP_MYCOAP_INTERNAL_DROP_REPORT_H_
