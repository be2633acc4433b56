#ifndef TESTS_SUPPORT_SPAWN_H_
#define TESTS_SUPPORT_SPAWN_H_

// Starting a server process for tests, detached from the test's own
// descriptors so that it may outlive the test program.

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

extern char** environ;

namespace test_support {

// Starts `argv` with standard input from /dev/null and standard output and
// error appended to `out_path` (created 0600). argv[0] is a path, or a name
// looked up in PATH when `search_path` is set. `env` is the child's
// environment ("NAME=value" each); empty, it gets this process's.
// posix_spawn rather than fork: the callers have threads. Returns the PID,
// or -1 when the process could not start.
inline pid_t SpawnDetached(const std::vector<std::string>& argv, const std::string& out_path,
                           const std::vector<std::string>& env = {}, bool search_path = false) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  char** environment = env.empty() ? environ : envp.data();
  const int rc = search_path ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environment)
                             : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_SPAWN_H_
