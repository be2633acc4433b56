#ifndef SDK_MQ_COMPLETION_SOURCE_H_
#define SDK_MQ_COMPLETION_SOURCE_H_

// The broker's answers that complete asynchronous publishes, offered to
// threads that wait on sockets anyway. A backend's network thread wakes
// once for each acknowledgement it reads; a thread that answers devices and
// already waits for their datagrams can wait on the broker's socket too and
// read the acknowledgements itself, so that the publish's done (and the
// reply it sends) runs on a thread that is awake already.
//
// While at least one thread serves, the backend's own thread no longer
// waits for the socket to become readable: while the broker owes an answer
// it looks every few milliseconds and reads when no serving thread has
// read in that time (every one of them busy elsewhere). Every operation is
// thread-safe and never blocks for long: Serve reads only what has arrived.

#include <cstdint>

namespace mq {

class CompletionSource {
 public:
  virtual ~CompletionSource() = default;

  // The socket to wait on for readability, and a number that changes
  // whenever the socket does (a descriptor number can come back for a
  // different socket). `fd` is -1 while there is no connection.
  struct Socket {
    int fd = -1;
    uint64_t generation = 0;
  };
  virtual Socket Current() const = 0;

  // The calling thread waits on Current()'s socket whenever it has nothing
  // else to do, and calls Serve when the socket is readable, from now on
  // (true) until it says it stops (false). Calls come in pairs.
  virtual void Serving(bool serving) = 0;

  // Reads what has arrived on the socket and completes the operations it
  // answers, running their done on the calling thread. When another thread
  // is reading, it waits for that read to end first.
  virtual void Serve() = 0;
};

}  // namespace mq

#endif  // SDK_MQ_COMPLETION_SOURCE_H_
