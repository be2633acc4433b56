#ifndef TESTS_SUPPORT_SERVERS_FILE_H_
#define TESTS_SUPPORT_SERVERS_FILE_H_

// The file through which the test-servers fixture (driver-test-servers,
// run by ctest before the tests that need a broker) tells the tests where
// its private servers listen. One NAME=VALUE per line:
//
//   DRIVER_TEST_MQTT_HOST=127.0.0.1      settings, named as the tests read
//   ...                                  them from the environment
//   PID=<pid> <start time> <what>        a process the fixture started
//   DIR=<path>                           a folder the fixture made
//
// PID and DIR lines are in the order the fixture's cleanup stops and
// removes them. The file holds the servers' passwords and is written with
// mode 0600.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/errors/result.h"

namespace test_support {

// The lines of a servers file in their order; a name may repeat.
using Settings = std::vector<std::pair<std::string, std::string>>;

// A process as the fixture started it. The start time (clock ticks after
// boot, from /proc/<pid>/stat) tells it from a later process that the
// system gave the same PID.
struct ServerProcess {
  pid_t pid = -1;
  unsigned long long startTime = 0;
  std::string what;
};

// The start time of process `pid`; nothing when no such process runs (a
// process that ended and was not reaped yet counts as ended).
std::optional<unsigned long long> ProcessStartTime(pid_t pid);

// The record of a running process `pid`, or an error when it does not run.
errors::Result<ServerProcess> Identify(pid_t pid, const std::string& what);

// Whether the process `p` names still runs: its PID runs a process that
// started when `p` did.
bool Running(const ServerProcess& p);

// Reads a servers file; blank lines and lines starting with '#' are left
// out. An error when it cannot be read or a line has no '='.
errors::Result<Settings> ReadSettings(const std::string& path);

// Writes `settings` to `path` with mode 0600: to a temporary name beside
// it first, then renamed, so a reader never sees half of it.
errors::Error WriteSettings(const std::string& path, const Settings& settings);

// The PID lines of `settings`, in order; an error for a malformed one.
errors::Result<std::vector<ServerProcess>> Processes(const Settings& settings);

// The values of every line named `name`, in order.
std::vector<std::string> Values(const Settings& settings, const std::string& name);

// Puts the DRIVER_TEST_* settings of the servers file at `path` into this
// process's environment, each only where the environment does not set it
// already (a developer's own servers win). Nothing when there is no such
// file, or when a process it names no longer runs (a run cut short left
// it behind; the tests then skip as without servers). Calls setenv: run it
// before any thread starts.
void LoadServers(const std::string& path);

}  // namespace test_support

#endif  // TESTS_SUPPORT_SERVERS_FILE_H_
