#include "jsvm/internal/thread_park.h"

#include <malloc.h>

#include <new>
#include <utility>
#include <vector>

namespace jsvm::internal {
namespace {

// One thread's park in one isolate: an outer Locker and the Unlocker nested
// in it, built and destroyed in place on the parking thread.
class Park {
 public:
  explicit Park(std::shared_ptr<IsolateOwner> owner) : owner_(std::move(owner)) {
    new (locker_) v8::Locker(owner_->isolate());
    new (unlocker_) v8::Unlocker(owner_->isolate());
  }
  // Takes the isolate back (the Unlocker ends) and lets the thread's state
  // go (the outer Locker ends); then lets go of the isolate, disposing it
  // when this was its last holder.
  ~Park() {
    std::launder(reinterpret_cast<v8::Unlocker*>(unlocker_))->~Unlocker();
    std::launder(reinterpret_cast<v8::Locker*>(locker_))->~Locker();
  }
  Park(const Park&) = delete;
  Park& operator=(const Park&) = delete;

  const IsolateOwner* owner() const { return owner_.get(); }

 private:
  std::shared_ptr<IsolateOwner> owner_;
  alignas(v8::Locker) unsigned char locker_[sizeof(v8::Locker)];
  alignas(v8::Unlocker) unsigned char unlocker_[sizeof(v8::Unlocker)];
};

// Set once the thread's parks are gone at its exit: a runtime used or
// destroyed later in the thread's teardown then works without a park.
thread_local bool thread_parks_gone = false;

// The parks of the calling thread, one per isolate it ran script code in.
class ThreadParks {
 public:
  ~ThreadParks() {
    parks_.clear();
    thread_parks_gone = true;
  }

  void enter(const std::shared_ptr<IsolateOwner>& owner) {
    // Parks in the isolates of ended runtimes end here.
    std::erase_if(parks_, [](const std::unique_ptr<Park>& park) { return park->owner()->orphaned(); });
    for (const auto& park : parks_) {
      if (park->owner() == owner.get()) return;
    }
    parks_.push_back(std::make_unique<Park>(owner));
  }

  void leave(const IsolateOwner* owner) {
    for (auto it = parks_.begin(); it != parks_.end(); ++it) {
      if ((*it)->owner() == owner) {
        parks_.erase(it);  // the park ends here
        return;
      }
    }
  }

 private:
  std::vector<std::unique_ptr<Park>> parks_;
};

thread_local ThreadParks thread_parks;

}  // namespace

IsolateOwner::IsolateOwner(v8::Isolate* isolate, std::unique_ptr<v8::ArrayBuffer::Allocator> allocator)
    : isolate_(isolate), allocator_(std::move(allocator)) {}

IsolateOwner::~IsolateOwner() {
  isolate_->Dispose();
  // What the engine and its scripts took from the C heap goes back to the
  // system now, not at some later allocation.
  malloc_trim(0);
}

void ParkThread(const std::shared_ptr<IsolateOwner>& owner) {
  if (!thread_parks_gone) thread_parks.enter(owner);
}

void LeaveThreadPark(const IsolateOwner* owner) {
  if (!thread_parks_gone) thread_parks.leave(owner);
}

}  // namespace jsvm::internal
