/*
 * Keeps name and value pairs in a text file and ties them to live processes through PID and start
 * time. On the writing side, Identify takes a start time from /proc and WriteSettings stores the
 * pairs. On the reading side, LoadServers goes through ReadSettings, Processes and Running in turn
 * and touches the environment only once they have all passed. Nothing is cached: a call of Running
 * reads /proc afresh.
 */
#include "tests/support/servers_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace test_support {

std::optional<unsigned long long> ProcessStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // "pid (comm) state ppid ...": the command may hold spaces and
  // parentheses, so the fields are counted from the last ')'. The state is
  // field 3, the start time field 22.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  fields >> state;
  // A process that ended keeps its stat entry, start time included, until its parent reaps it, so
  // the state has to be checked or Running would still hold for it.
  if (state == "Z" || state == "X") return std::nullopt;
  std::string skipped;
  // Reads fields 4 to 21, 18 in all, so that the next read is field 22. On a shorter line the
  // stream fails and the read of the start time below reports it.
  for (int field = 4; field < 22; ++field) fields >> skipped;
  unsigned long long start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

errors::Result<ServerProcess> Identify(pid_t pid, const std::string& what) {
  const std::optional<unsigned long long> start = ProcessStartTime(pid);
  if (!start) return errors::Errorf("{} (PID {}) does not run", what, pid);
  return ServerProcess{pid, *start, what};
}

bool Running(const ServerProcess& p) {
  const std::optional<unsigned long long> start = ProcessStartTime(p.pid);
  return start && *start == p.startTime;
}

errors::Result<Settings> ReadSettings(const std::string& path) {
  std::ifstream in(path);
  if (!in) return errors::Errorf("cannot read {}", path);
  Settings settings;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    // The first '=' splits the line, so a value may hold more of them: "P=a=b" gives "P" and
    // "a=b". An empty value passes, an empty name does not.
    if (eq == std::string::npos || eq == 0) return errors::Errorf("{}:{}: not NAME=VALUE", path, number);
    settings.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return settings;
}

errors::Error WriteSettings(const std::string& path, const Settings& settings) {
  const std::string tmp = path + ".tmp";
  // Created with its final mode: the passwords are never readable by
  // others, not even for a moment.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Errorf("cannot create {}", tmp);
  ::fchmod(fd, 0600);  // an earlier file of that name may have had another mode
  std::string text = "# The test servers of this build tree (driver-test-servers); removed when they stop.\n";
  for (const auto& [name, value] : settings) text += name + "=" + value + "\n";
  bool written = true;
  // write may take only part of the text, so the loop goes on from where it stopped. A result of
  // zero or less ends it as a failure.
  for (size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  // close comes first in the condition so that the descriptor is released even after a failed
  // write; its own error counts too, as some file systems report a lost write only here.
  if (::close(fd) != 0 || !written) {
    ::unlink(tmp.c_str());
    return errors::Errorf("cannot write {}", tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return errors::Errorf("cannot rename {} to {}", tmp, path);
  }
  return {};
}

errors::Result<std::vector<ServerProcess>> Processes(const Settings& settings) {
  std::vector<ServerProcess> out;
  for (const std::string& value : Values(settings, "PID")) {
    std::istringstream fields(value);
    ServerProcess p;
    // Zero and negative numbers are refused because kill would take them for process groups.
    if (!(fields >> p.pid >> p.startTime) || p.pid <= 0) return errors::Errorf("malformed PID line: {}", value);
    // The rest of the line is the description, spaces included: "56 78 rabbitmq node" gives
    // "rabbitmq node". It may be empty.
    std::getline(fields >> std::ws, p.what);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> Values(const Settings& settings, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [n, value] : settings) {
    if (n == name) out.push_back(value);
  }
  return out;
}

void LoadServers(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0) return;
  errors::Result<Settings> settings = ReadSettings(path);
  if (!settings.ok()) {
    std::fprintf(stderr, "test servers: %s\n", settings.error().message().c_str());
    return;
  }
  errors::Result<std::vector<ServerProcess>> processes = Processes(*settings);
  if (!processes.ok()) {
    std::fprintf(stderr, "test servers: %s\n", processes.error().message().c_str());
    return;
  }
  // Every process is checked before the first setenv, so one that is gone leaves the environment
  // untouched instead of half filled.
  for (const ServerProcess& p : *processes) {
    if (!Running(p)) {
      std::fprintf(stderr, "test servers: %s (PID %d) of %s no longer runs; its settings are not used\n",
                   p.what.c_str(), static_cast<int>(p.pid), path.c_str());
      return;
    }
  }
  static constexpr std::string_view kPrefix = "DRIVER_TEST_";
  for (const auto& [name, value] : *settings) {
    if (name.compare(0, kPrefix.size(), kPrefix) == 0) ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
  }
}

}  // namespace test_support
