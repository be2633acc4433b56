#ifndef JSVM_INTERNAL_THREAD_PARK_H_
#define JSVM_INTERNAL_THREAD_PARK_H_

// Keeps a thread's engine state inside an isolate between calls.
//
// A v8::Locker that is not nested in another one builds the thread's engine
// state (stack limits, handle blocks, debugger state) when it is taken and
// throws it away when it is released: most of what an empty script call
// costs. A thread that has parked in an isolate holds an outer Locker with an
// Unlocker inside it, so its state stays archived in the isolate; every later
// Locker of that thread restores it cheaply (a thread that was also the last
// one to run restores nothing at all).
//
// The engine cannot free a thread's archived state from another thread, and
// disposing an isolate that still holds some leaks them. So an isolate lives
// as long as its runtime or a thread parked in it: a thread leaves the parks
// of ended runtimes at its next run or call in any runtime, and all its parks
// when it ends; the last one out disposes the isolate.

#include <atomic>
#include <memory>

#include <v8.h>

namespace jsvm::internal {

// An isolate and the allocator behind its array buffers, disposed when the
// last holder lets go. Thread-safe.
class IsolateOwner {
 public:
  IsolateOwner(v8::Isolate* isolate, std::unique_ptr<v8::ArrayBuffer::Allocator> allocator);
  ~IsolateOwner();
  IsolateOwner(const IsolateOwner&) = delete;
  IsolateOwner& operator=(const IsolateOwner&) = delete;

  v8::Isolate* isolate() const { return isolate_; }

  // Marks the runtime as ended: threads parked in the isolate leave it at
  // their next chance.
  void Orphan() { orphaned_.store(true, std::memory_order_release); }
  bool orphaned() const { return orphaned_.load(std::memory_order_acquire); }

 private:
  v8::Isolate* isolate_;
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator_;  // outlives the isolate
  std::atomic<bool> orphaned_{false};
};

// Parks the calling thread in the owner's isolate unless it already is, and
// leaves the parks of ended runtimes first. Called with no Locker of the
// isolate on the thread.
void ParkThread(const std::shared_ptr<IsolateOwner>& owner);

// Leaves the calling thread's park in the owner's isolate, if it has one; for
// a runtime ending on a thread that used it.
void LeaveThreadPark(const IsolateOwner* owner);

}  // namespace jsvm::internal

#endif  // JSVM_INTERNAL_THREAD_PARK_H_
