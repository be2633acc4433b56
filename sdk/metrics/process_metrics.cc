#include "sdk/metrics/process_metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <fstream>
#include <sstream>
#include <string>

namespace metrics {

namespace {

// The seconds since the epoch at which the system booted (btime).
double BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double seconds = 0;
      in >> seconds;
      return seconds;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

}  // namespace

void CollectProcess(Families& out) {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold
  // spaces: state is field 3; utime 14, stime 15, num_threads 20,
  // starttime 22, vsize 23, rss 24.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f{"", "", ""};  // fields 1..3 start at index 3
  for (std::string word; fields >> word;) f.push_back(word);
  if (f.size() < 25) return;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // strtod rather than stod: nothing may throw on the endpoint's threads.
  auto num = [&](int field) { return std::strtod(f[static_cast<size_t>(field)].c_str(), nullptr); };

  out.push_back(Counter("process_cpu_seconds_total", "User and system CPU time spent in seconds.",
                        (num(14) + num(15)) / ticks));
  out.push_back(Gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", num(23)));
  out.push_back(Gauge("process_resident_memory_bytes", "Resident memory size in bytes.", num(24) * page));
  out.push_back(Gauge("process_threads", "Threads of the process.", num(20)));
  out.push_back(Gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                      BootTime() + num(22) / ticks));
  std::error_code ec;
  double fds = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  out.push_back(Gauge("process_open_fds", "Number of open file descriptors.", fds));
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    out.push_back(Gauge("process_max_fds", "Maximum number of open file descriptors.",
                        static_cast<double>(limit.rlim_cur)));
  }
}

}  // namespace metrics
