#ifndef SDK_MQ_INTERNAL_CONNECTION_EVENTS_H_
#define SDK_MQ_INTERNAL_CONNECTION_EVENTS_H_

#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include <absl/base/thread_annotations.h>

#include "sdk/errors/error.h"
#include "sdk/mq/mq.h"
#include "sdk/sync/mutex.h"

namespace mq::internal {

// Hands a backend's connection events to the callbacks registered on it:
// Connect after every (re)connection, Lost after every lost connection, one
// event at a time, in the order they happened, on a thread of its own, so
// the thread that speaks to the broker never waits for a callback. A
// callback's error ends the process ("connect callback err, %v", "lost
// callback err, %v"). Events pile up only while a callback hangs; past a
// few the oldest Lost/Connect pairs are dropped, which keeps the sequence
// alternating.
//
// Thread-safe. Callbacks run with the registration lock held: a callback
// may use the queue (subscribe again, say) but not register callbacks.
class ConnectionEvents {
 public:
  // `queue` is what the callbacks are given; it must outlive this object.
  explicit ConnectionEvents(MQ& queue);
  ~ConnectionEvents();
  ConnectionEvents(const ConnectionEvents&) = delete;
  ConnectionEvents& operator=(const ConnectionEvents&) = delete;

  // Starts the dispatch thread; fails when the system gives no thread.
  errors::Error Start();
  void Register(std::shared_ptr<Callback> callback);
  void Connected();
  void Lost();
  // Ends the dispatch thread after the event in progress; pending events
  // are dropped. Idempotent.
  void Stop();

 private:
  enum class Event { kConnected, kLost };
  void queue(Event event);
  void loop();
  void dispatch(Event event);

  MQ& queue_;
  std::thread thread_;  // set by Start, joined by Stop

  concurrent::Mutex callbacksMu_;
  std::vector<std::shared_ptr<Callback>> callbacks_ ABSL_GUARDED_BY(callbacksMu_);

  concurrent::Mutex mu_;
  std::deque<Event> events_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace mq::internal

#endif  // SDK_MQ_INTERNAL_CONNECTION_EVENTS_H_
