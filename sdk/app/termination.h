#ifndef SDK_APP_TERMINATION_H_
#define SDK_APP_TERMINATION_H_

// The process's signals: SIGINT and SIGTERM end it, SIGHUP reopens the log
// file.
//
// They are blocked in every thread and taken by one watcher thread, so no
// thread is ever interrupted by them. While the process starts up (reading
// its configuration, connecting to the broker) SIGINT or SIGTERM ends it at
// once with status 0: nothing is running yet that needs an orderly stop.
// Once the application object marks start-up done, the first of them is
// handed to AwaitTermination for the orderly teardown, and the watcher stops
// taking them, so that a further one gets the system's default handling
// once the waiting thread unblocks them.
//
// SIGHUP, at any time, makes the log open its file afresh before the next
// record (logger::ReopenLog), as logrotate expects of a daemon after moving
// the file away, and the process goes on. (Without the watcher it would end
// the process.)
//
// Thread-safe.

namespace driver {

// Blocks the process's signals in the calling thread and starts the
// watcher. Call it first thing in main, before any other thread exists, so
// every later thread inherits the mask. Signals ignored by a parent (a
// background job of a shell) are taken all the same.
void WatchTerminationSignals();

// Start-up is over: from now on SIGINT and SIGTERM are held for
// AwaitTermination.
void EndStartup();

// Waits for the first termination signal after EndStartup and returns its
// number. Without a watcher (WatchTerminationSignals not called, or no
// thread to be had) it waits for the signal itself, which must then be
// blocked in every thread; SIGHUP then stays pending, unhandled.
int AwaitTermination();

}  // namespace driver

#endif  // SDK_APP_TERMINATION_H_
