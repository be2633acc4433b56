#include "jsvm/internal/thread_park.h"

#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "jsvm/internal/runtime.h"

namespace jsvm::internal {
namespace {

// One thread's park in one runtime: an outer Locker and the Unlocker nested
// in it. Both are built and destroyed on the parking thread, in place, so
// they need no heap of their own.
struct Park {
  uint64_t runtime_id = 0;
  std::weak_ptr<Runtime> runtime;
  v8::Isolate* isolate = nullptr;
  alignas(v8::Locker) unsigned char locker[sizeof(v8::Locker)];
  alignas(v8::Unlocker) unsigned char unlocker[sizeof(v8::Unlocker)];

  void enter() {
    new (locker) v8::Locker(isolate);
    new (unlocker) v8::Unlocker(isolate);
  }
  // Takes the isolate back (the Unlocker ends) and lets the thread's state
  // go (the outer Locker ends). Needs the runtime's call lock.
  void leave() {
    std::launder(reinterpret_cast<v8::Unlocker*>(unlocker))->~Unlocker();
    std::launder(reinterpret_cast<v8::Locker*>(locker))->~Locker();
  }
};

// Set once the thread's parks are gone at its exit: a runtime used or
// destroyed later in the thread's teardown then works without a park.
thread_local bool thread_parks_gone = false;

// The parks of the calling thread. A park whose runtime is gone is dropped
// without running its Locker's destructors: its isolate, and with it the
// archived state, no longer exists.
class ThreadParks {
 public:
  ~ThreadParks() {
    std::vector<std::unique_ptr<Park>> parks = std::move(parks_);
    parks_.clear();
    for (auto& park : parks) {
      if (std::shared_ptr<Runtime> runtime = park->runtime.lock()) {
        runtime->WithCallLock([&] { park->leave(); });
      }
    }
    thread_parks_gone = true;
  }

  bool has(uint64_t runtime_id) const {
    for (const auto& park : parks_) {
      if (park->runtime_id == runtime_id) return true;
    }
    return false;
  }

  void add(std::unique_ptr<Park> park) {
    std::erase_if(parks_, [](const std::unique_ptr<Park>& p) { return p->runtime.expired(); });
    parks_.push_back(std::move(park));
  }

  std::unique_ptr<Park> take(uint64_t runtime_id) {
    for (auto it = parks_.begin(); it != parks_.end(); ++it) {
      if ((*it)->runtime_id == runtime_id) {
        std::unique_ptr<Park> park = std::move(*it);
        parks_.erase(it);
        return park;
      }
    }
    return nullptr;
  }

 private:
  std::vector<std::unique_ptr<Park>> parks_;
};

thread_local ThreadParks thread_parks;

}  // namespace

void ParkThread(Runtime& runtime, v8::Isolate* isolate, uint64_t runtime_id) {
  if (thread_parks_gone || thread_parks.has(runtime_id)) return;
  auto park = std::make_unique<Park>();
  park->runtime_id = runtime_id;
  park->runtime = runtime.weak_from_this();
  park->isolate = isolate;
  park->enter();
  thread_parks.add(std::move(park));
}

void LeaveThreadPark(uint64_t runtime_id) {
  if (thread_parks_gone) return;
  if (std::unique_ptr<Park> park = thread_parks.take(runtime_id)) park->leave();
}

}  // namespace jsvm::internal
