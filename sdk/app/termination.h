#ifndef SDK_APP_TERMINATION_H_
#define SDK_APP_TERMINATION_H_

// The process's termination signals, SIGINT and SIGTERM.
//
// They are blocked in every thread and taken by one watcher thread, so no
// thread is ever interrupted by them. While the process starts up (reading
// its configuration, connecting to the broker) a signal ends it at once with
// status 0: nothing is running yet that needs an orderly stop. Once the
// application object marks start-up done, the first signal is handed to
// AwaitTermination for the orderly teardown, and the watcher ends, so that a
// further signal gets the system's default handling once the waiting thread
// unblocks them.
//
// Thread-safe.

namespace driver {

// Blocks the termination signals in the calling thread and starts the
// watcher. Call it first thing in main, before any other thread exists, so
// every later thread inherits the mask. Signals ignored by a parent (a
// background job of a shell) are taken all the same.
void WatchTerminationSignals();

// Start-up is over: from now on a signal is held for AwaitTermination.
void EndStartup();

// Waits for the first termination signal after EndStartup and returns its
// number. Without a watcher (WatchTerminationSignals not called) it waits
// for the signal itself, which must then be blocked in every thread.
int AwaitTermination();

}  // namespace driver

#endif  // SDK_APP_TERMINATION_H_
