#include "sdk/mq/tests/support/stopped.h"

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace mq::testing {
namespace {

// The state letter of /proc/<pid>/stat, or 0 when it cannot be read. The
// command name in parentheses may hold blanks and parentheses itself: the
// state follows the last ')'.
char stateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

}  // namespace

bool WaitUntilStopped(pid_t pid, std::chrono::nanoseconds bound) {
  const std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + bound;
  while (true) {
    const char state = stateOf(pid);
    if (state == 'T') return true;
    if (state == 0 || std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace mq::testing
