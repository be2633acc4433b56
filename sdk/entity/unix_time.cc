/*
 * Reads the system clock and truncates the result to whole milliseconds.
 */
#include "sdk/entity/unix_time.h"

#include <chrono>

namespace entity {

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace entity
