#include "sdk/app/termination.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <absl/base/thread_annotations.h>

#include "sdk/logger/logger.h"
#include "sdk/sync/mutex.h"
#include "sdk/sync/thread.h"

namespace driver {

namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

sigset_t ReopenSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return set;
}

sigset_t WatchedSet() {
  sigset_t set = TerminationSet();
  sigaddset(&set, SIGHUP);
  return set;
}

struct Watch {
  concurrent::Mutex mu;
  bool watching ABSL_GUARDED_BY(mu) = false;       // the watcher thread runs
  bool startup_done ABSL_GUARDED_BY(mu) = false;   // EndStartup has run
  int signal ABSL_GUARDED_BY(mu) = 0;              // the signal handed over
};

Watch& TheWatch() {
  static Watch* const watch = new Watch();  // outlives every thread
  return *watch;
}

// Takes SIGHUP for as long as the process lives, and SIGINT/SIGTERM until
// the first of them is handed over.
void WatcherLoop() {
  sigset_t set = WatchedSet();
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      logger::ReopenLog();
      logger::Infof("SIGHUP: log output reopened");
      continue;
    }
    Watch& w = TheWatch();
    concurrent::MutexLock l(&w.mu);
    if (!w.startup_done) {
      // Still starting: the queue may be mid-connection and nothing else
      // runs. Holding the lock keeps start-up from being marked done
      // meanwhile.
      logger::Debugf("关闭服务, {}", sig == SIGINT ? "interrupt" : "terminated");
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(0);
    }
    w.signal = sig;
    set = ReopenSet();
  }
}

}  // namespace

void WatchTerminationSignals() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGHUP, SIG_DFL);
  const sigset_t set = WatchedSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Watch& w = TheWatch();
  concurrent::MutexLock l(&w.mu);
  if (w.watching) return;
  // Without a thread, the signals stay blocked and AwaitTermination takes
  // SIGINT and SIGTERM itself, after start-up.
  w.watching = concurrent::StartDetached("signals", WatcherLoop).ok();
}

void EndStartup() {
  Watch& w = TheWatch();
  concurrent::MutexLock l(&w.mu);
  w.startup_done = true;
}

int AwaitTermination() {
  Watch& w = TheWatch();
  {
    concurrent::MutexLock l(&w.mu);
    if (w.watching) {
      auto handed = [&w]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(w.mu) { return w.signal != 0; };
      w.mu.Await(concurrent::Condition(&handed));
      return w.signal;
    }
  }
  const sigset_t set = TerminationSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace driver
