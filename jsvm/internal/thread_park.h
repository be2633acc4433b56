#ifndef JSVM_INTERNAL_THREAD_PARK_H_
#define JSVM_INTERNAL_THREAD_PARK_H_

// Keeps a thread's engine state inside an isolate between calls.
//
// A v8::Locker that is not nested in another one builds the thread's engine
// state (stack limits, handle blocks, debugger state) when it is taken and
// throws it away when it is released: about a microsecond per call, which
// is most of what an empty script call costs. A thread that has parked in an
// isolate holds an outer Locker with an Unlocker inside it, so its state
// stays archived in the isolate; every later Locker of that thread restores
// it cheaply (a thread that was also the last one to run restores nothing).
//
// A thread parks in a runtime on its first run or call and leaves when it
// ends, or when the runtime is destroyed on it. Parks of other threads in a
// runtime being destroyed go with its isolate.

#include <cstdint>

#include <v8.h>

namespace jsvm::internal {

class Runtime;

// Parks the calling thread in `runtime`'s isolate unless it already is.
// Called with the runtime's call lock held and no Locker of the isolate on
// the thread.
void ParkThread(Runtime& runtime, v8::Isolate* isolate, uint64_t runtime_id);

// Leaves the park of the calling thread in the runtime with `runtime_id`, if
// it has one; for the runtime's destructor. Needs no lock: the runtime has
// no other user then.
void LeaveThreadPark(uint64_t runtime_id);

}  // namespace jsvm::internal

#endif  // JSVM_INTERNAL_THREAD_PARK_H_
