#include "jsvm/vm.h"

#include <libplatform/libplatform.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "jsvm/internal/embedded.h"
#include "jsvm/internal/log_bridge.h"
#include "jsvm/internal/response.h"
#include "jsvm/internal/runtime.h"
#include "sdk/sync/thread.h"

namespace jsvm {

namespace {
// Engines replaced by every runtime of the process (see ReplacementsInProcess).
std::atomic<uint64_t> g_replacements{0};
}  // namespace
namespace internal {
namespace {

// Index of the isolate data slot that holds the owning Runtime.
constexpr uint32_t kRuntimeSlot = 0;

// The heap limit (kHeapLimit, 128 MB): the libraries take about 10 MB and a
// parse script works on payloads of kilobytes, so it is far more than any
// sane script needs, while a runaway script stays bounded and a few runtimes
// per process cannot exhaust the machine.
//
// When the heap reaches it, the guard ends the script and lends room for the
// allocation in progress to finish and the script to unwind. The engine ends
// the process when an allocation does not fit, so the room must hold the
// largest single object it makes (a string or an array of up to 1 GB); it is
// only reserved, and taken back once the script's garbage is gone. A native
// loop of the engine that allocates without ever reaching a point where the
// script can end may need more than one grant; past the last, the engine
// ends the process.
constexpr size_t kHeapHeadroom = size_t{1} << 30;
constexpr int kHeapGrants = 2;
constexpr const char* kOutOfMemory = "script ran out of memory (heap limit 128 MB)";
constexpr const char* kBroken = "script runtime unusable: its data fills the heap after running out of memory";
// The error of a run ended by its caller's deadline (see Vm::RunString).
constexpr const char* kStartDeadlineText = "script run stopped: the start ran past its time limit";
// The most source text a runtime keeps to replay when it replaces its engine.
constexpr size_t kReplayLimit = size_t{16} << 20;
// Longer time limits are taken as this one, which keeps deadlines in range.
constexpr std::chrono::milliseconds kLongestLimit = std::chrono::hours(24 * 365 * 100);

// The clock of the time limits: the coarse monotonic clock, read without a
// system call in a few nanoseconds (a quarter of the precise one, which
// every run and call would pay); its few milliseconds of resolution are
// nothing against a time limit.
int64_t nowNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// A time limit as it reads in errors: whole seconds as "30s", else "1500ms".
std::string limitText(std::chrono::nanoseconds limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

// V8 is initialised once per process and never torn down: runtimes may be
// released on any thread at any time up to the process's exit.
//
// Without WebAssembly: its memories are reserved by the engine itself, past
// both the heap limit and the buffer budget, and parse scripts have no use
// for it.
void initV8() {
  static std::once_flag once;
  std::call_once(once, [] {
    v8::V8::SetFlagsFromString("--no-expose-wasm");
    static std::unique_ptr<v8::Platform> platform = v8::platform::NewDefaultPlatform();
    v8::V8::InitializePlatform(platform.get());
    v8::V8::Initialize();
  });
}

// The engine gives up on an allocation (past the heap guard's last grant):
// it ends the process right after this returns. Says why in the log first.
void outOfMemory(const char* location, bool is_heap_oom) {
  EngineError(fmt::format("script runtime: the engine ran out of {} memory ({}) and ends the process",
                          is_heap_oom ? "heap" : "process", location == nullptr ? "" : location));
}

std::string errorText(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::TryCatch& try_catch) {
  std::string text =
      try_catch.Exception().IsEmpty() ? "script failed" : ToCappedUtf8(isolate, try_catch.Exception());
  v8::Local<v8::Message> message = try_catch.Message();
  if (!message.IsEmpty()) {
    std::string name = ToCappedUtf8(isolate, message->GetScriptResourceName());
    int line = message->GetLineNumber(context).FromMaybe(0);
    int column = message->GetStartColumn(context).FromMaybe(0) + 1;
    if (name.empty() || name == "undefined") {
      text += fmt::format(" at {}:{}", line, column);
    } else {
      text += fmt::format(" at {}:{}:{}", name, line, column);
    }
  }
  return text;
}

Snapshot buildSnapshot() {
  Snapshot out;
  v8::SnapshotCreator creator(ExternalReferences());
  v8::Isolate* isolate = creator.GetIsolate();
  {
    v8::Locker locker(isolate);
    v8::Isolate::Scope isolate_scope(isolate);
    v8::HandleScope handle_scope(isolate);
    v8::Local<v8::Context> context = v8::Context::New(isolate);
    v8::Context::Scope context_scope(context);
    out.error = InstallGlobals(isolate, context);
    if (!out.error.ok()) {
      // The creator insists on a context before it can be destroyed.
      creator.SetDefaultContext(v8::Context::New(isolate));
    } else {
      creator.SetDefaultContext(context);
    }
  }
  v8::StartupData blob = creator.CreateBlob(v8::SnapshotCreator::FunctionCodeHandling::kKeep);
  if (out.error.ok()) {
    if (blob.data == nullptr || blob.raw_size <= 0) {
      out.error = NewResponseError(kCodeStateSetup, "", errors::New("creating the start-up snapshot failed"));
    } else {
      out.blob = blob;
      return out;
    }
  }
  delete[] blob.data;
  return out;
}

}  // namespace

const Snapshot& ProcessSnapshot() {
  static const Snapshot* snapshot = [] {
    initV8();
    // Not part of the snapshot: each runtime's context installs it.
    RegisterGuardExtension();
    return new Snapshot(buildSnapshot());
  }();
  return *snapshot;
}

// --- array buffer memory ------------------------------------------------------

bool BudgetAllocator::reserve(size_t length) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (length > budget_ - std::min(used, budget_)) {
      refused_.store(true, std::memory_order_relaxed);
      return false;
    }
  } while (!used_.compare_exchange_weak(used, used + length, std::memory_order_relaxed));
  return true;
}

void* BudgetAllocator::Allocate(size_t length) {
  if (!reserve(length)) return nullptr;
  // A block for an empty buffer too: a null result means failure.
  void* data = std::calloc(std::max<size_t>(length, 1), 1);
  if (data == nullptr) used_.fetch_sub(length, std::memory_order_relaxed);
  return data;
}

void* BudgetAllocator::AllocateUninitialized(size_t length) {
  if (!reserve(length)) return nullptr;
  void* data = std::malloc(std::max<size_t>(length, 1));
  if (data == nullptr) used_.fetch_sub(length, std::memory_order_relaxed);
  return data;
}

void BudgetAllocator::Free(void* data, size_t length) {
  std::free(data);
  used_.fetch_sub(length, std::memory_order_relaxed);
}

// --- the time limit -----------------------------------------------------------

Watchdog& Watchdog::Get() {
  static Watchdog* watchdog = new Watchdog();
  return *watchdog;
}

errors::Error Watchdog::Add(Runtime* runtime) {
  concurrent::MutexLock lock(&mu_);
  if (!started_) {
    // The thread waits for mu_ before it looks at any runtime. Refused, it
    // is tried again for the next runtime that needs it.
    if (errors::Error error = concurrent::StartDetached("jsvm-watchdog", [this] { loop(); }); !error.ok()) {
      return error;
    }
    started_ = true;
  }
  runtimes_.push_back(runtime);
  changed_ = true;
  return errors::Error();
}

void Watchdog::Remove(Runtime* runtime) {
  concurrent::MutexLock lock(&mu_);
  std::erase(runtimes_, runtime);
}

void Watchdog::Poke() {
  concurrent::MutexLock lock(&mu_);
  changed_ = true;
}

void Watchdog::loop() {
  concurrent::MutexLock lock(&mu_);
  for (;;) {
    // A run or call that starts after this look has a deadline at least
    // one time limit away, and the next look comes no later than that: the
    // thread wakes once per deadline or time limit, never per call. A
    // nearer deadline (a caller's, see Run) pokes it.
    const int64_t now = nowNanos();
    int64_t next = std::numeric_limits<int64_t>::max();
    for (Runtime* runtime : runtimes_) next = std::min(next, runtime->Watch(now));
    changed_ = false;
    mu_.AwaitWithTimeout(concurrent::Condition(&changed_),
                         next == std::numeric_limits<int64_t>::max()
                             ? std::chrono::nanoseconds::max()
                             : std::chrono::nanoseconds(std::max<int64_t>(next - now, 0)));
  }
}

namespace {

std::atomic<int64_t> stuck_grace_ns{int64_t{10'000'000'000}};

}  // namespace

std::chrono::nanoseconds StuckGrace() { return std::chrono::nanoseconds(stuck_grace_ns.load()); }

void SetStuckGraceForTesting(std::chrono::nanoseconds grace) { stuck_grace_ns.store(grace.count()); }

int64_t Runtime::Watch(int64_t now) {
  constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  int64_t next = timeout_.count() > 0 ? now + timeout_.count() : kNever;
  // One run's or call's number, deadline and label (see running_).
  const uint64_t running = running_.load(std::memory_order_acquire);
  const int64_t deadline = deadline_.load(std::memory_order_acquire);
  const std::string* label = label_.load(std::memory_order_acquire);
  if (running == 0 || running != running_.load(std::memory_order_acquire)) return next;
  const int64_t grace = StuckGrace().count();
  concurrent::MutexLock lock(&watch_mu_);
  if (enforced_ == running) {
    if (now - enforced_at_ >= grace) {
      EngineFatal(fmt::format(
          "script runtime stuck in native code: {} still runs {} after it was told to end; the process ends so "
          "that it is started again",
          label == nullptr ? "a script" : *label, limitText(std::chrono::nanoseconds(grace))));
    }
    return std::min(next, enforced_at_ + grace);
  }
  if (deadline == 0) return next;
  if (now < deadline) return std::min(next, deadline);
  if (watched_ != nullptr) {
    enforced_ = running;
    enforced_at_ = now;
    watched_->RequestInterrupt(&Runtime::onTimeLimit, this);
  }
  return std::min(next, now + grace);
}

void Runtime::onTimeLimit(v8::Isolate* isolate, void* data) {
  auto* rt = static_cast<Runtime*>(data);
  rt->AssertCallLockHeld();
  const int64_t deadline = rt->deadline_.load(std::memory_order_relaxed);
  if (deadline == 0 || nowNanos() < deadline) return;
  rt->timed_out_ = true;
  rt->terminated_ = true;
  rt->limit_ended_ = true;
  isolate->TerminateExecution();
}

void Runtime::Interrupt(std::string reason) {
  {
    concurrent::MutexLock lock(&watch_mu_);
    const uint64_t running = running_.load(std::memory_order_acquire);
    if (running == 0 || watched_ == nullptr) return;
    if (interrupted_ == running) return;  // asked already: the first reason stands
    interrupted_ = running;
    interrupt_reason_ = std::move(reason);
    // The grace counts from the first end asked for.
    if (enforced_ != running) {
      enforced_ = running;
      enforced_at_ = nowNanos();
    }
    watched_->RequestInterrupt(&Runtime::onInterrupt, this);
  }
  // The watchdog keeps the grace of the end asked for.
  if (registered_.load()) Watchdog::Get().Poke();
}

void Runtime::onInterrupt(v8::Isolate* isolate, void* data) {
  auto* rt = static_cast<Runtime*>(data);
  rt->AssertCallLockHeld();
  std::string reason;
  {
    concurrent::MutexLock lock(&rt->watch_mu_);
    if (rt->interrupted_ == 0 || rt->interrupted_ != rt->running_.load(std::memory_order_relaxed)) return;
    reason = rt->interrupt_reason_;
  }
  if (!rt->abort_) rt->abort_ = std::move(reason);
  rt->terminated_ = true;
  rt->limit_ended_ = true;
  isolate->TerminateExecution();
}

bool Runtime::Sleep(std::chrono::nanoseconds duration) {
  const uint64_t running = running_.load(std::memory_order_relaxed);
  std::string reason;
  {
    concurrent::MutexLock lock(&watch_mu_);
    auto interrupted = [this, running]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(watch_mu_) { return interrupted_ == running; };
    if (!watch_mu_.AwaitWithTimeout(concurrent::Condition(&interrupted), duration)) return true;
    reason = interrupt_reason_;
  }
  Abort(std::move(reason));
  return false;
}

const std::string* Runtime::intern(std::string label) {
  concurrent::MutexLock lock(&watch_mu_);
  return &*labels_.insert(std::move(label)).first;
}

errors::Error Runtime::watched() {
  if (registered_.load()) return errors::Error();
  if (errors::Error error = Watchdog::Get().Add(this); !error.ok()) return error;
  registered_.store(true);
  return errors::Error();
}

std::string Runtime::TimeoutText() const {
  return fmt::format("script ran past its time limit ({})", limitText(timeout_));
}

std::optional<std::chrono::nanoseconds> Runtime::TimeLeft() const {
  const int64_t deadline = deadline_.load(std::memory_order_relaxed);
  if (deadline == 0) return std::nullopt;
  return std::chrono::nanoseconds(std::max<int64_t>(deadline - nowNanos(), 0));
}

void Runtime::TimeLimitReached() {
  limit_ended_ = true;
  Abort(start_deadline_ ? kStartDeadlineText : TimeoutText());
}

// Everything a run or call does between entering the engine and leaving it:
// clears what the last one left, numbers it and arms its time limit (the
// earlier of the runtime's limit and the caller's `deadline`, 0 for none);
// at the end it disarms it and takes back a termination that came too late
// to end the script (it would end the next run or call instead).
class Runtime::CallScope {
 public:
  CallScope(Runtime* rt, const std::string* label, int64_t deadline = 0) ABSL_EXCLUSIVE_LOCKS_REQUIRED(rt->call_mu_)
      : rt_(rt) {
    rt->abort_.reset();
    rt->limit_ended_ = false;
    rt->timed_out_ = false;
    rt->terminated_ = false;
    int64_t end = rt->timeout_.count() > 0 ? nowNanos() + rt->timeout_.count() : 0;
    rt->start_deadline_ = deadline != 0 && (end == 0 || deadline < end);
    if (rt->start_deadline_) end = deadline;
    rt->label_.store(label, std::memory_order_relaxed);
    rt->deadline_.store(end, std::memory_order_relaxed);
    rt->running_.store(++rt->sequence_, std::memory_order_release);
  }
  ~CallScope() {
    Runtime* rt = rt_;
    rt->AssertCallLockHeld();
    rt->running_.store(0, std::memory_order_release);
    rt->deadline_.store(0, std::memory_order_release);
    if (rt->terminated_) {
      rt->terminated_ = false;
      rt->isolate_->CancelTerminateExecution();
    }
    if (rt->allocator_->TakeRefused()) rt->budget_hit_ = true;
    if (rt->budget_hit_) rt->releaseMemory();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  Runtime* rt_;
};

// --- the runtime --------------------------------------------------------------

Runtime* Runtime::From(v8::Isolate* isolate) { return static_cast<Runtime*>(isolate->GetData(kRuntimeSlot)); }

namespace {

std::vector<std::filesystem::path> realFolders(const std::vector<std::string>& folders) {
  std::vector<std::filesystem::path> out;
  for (const std::string& folder : folders) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(folder.empty() ? "." : folder, ec);
    if (ec) continue;
    std::filesystem::path real = std::filesystem::weakly_canonical(absolute, ec);
    if (ec) real = absolute.lexically_normal();
    // "/srv/modules/" as "/srv/modules": a path inside it shares every part.
    if (!real.has_filename() && real != real.root_path()) real = real.parent_path();
    out.push_back(std::move(real));
  }
  return out;
}

}  // namespace

Runtime::Runtime(const Options& options)
    : timeout_(std::clamp(options.callTimeout, std::chrono::milliseconds(0), kLongestLimit)),
      module_folders_(realFolders(options.moduleFolders)) {}

errors::Result<std::shared_ptr<Runtime>> Runtime::New(const Options& options) {
  const Snapshot& snapshot = ProcessSnapshot();
  if (!snapshot.error.ok()) return snapshot.error;
  std::shared_ptr<Runtime> rt(new Runtime(options));
  {
    concurrent::MutexLock lock(&rt->call_mu_);
    if (errors::Error error = rt->start(); !error.ok()) return error;
  }
  if (rt->timeout_.count() > 0) {
    // No runtime without its time limit.
    concurrent::MutexLock lock(&rt->call_mu_);
    if (errors::Error error = rt->watched(); !error.ok()) {
      return errors::Wrapf(error, "script runtime not made: its time limit cannot be kept: {}", error);
    }
  }
  return rt;
}

errors::Error Runtime::start() {
  const Snapshot& snapshot = ProcessSnapshot();
  auto allocator = std::make_unique<BudgetAllocator>(kBufferBudget);
  allocator_ = allocator.get();
  v8::Isolate::CreateParams params;
  // V8 only reads the blob; the API merely lacks the const.
  params.snapshot_blob = const_cast<v8::StartupData*>(&snapshot.blob);
  params.external_references = ExternalReferences();
  params.array_buffer_allocator = allocator.get();
  params.constraints.ConfigureDefaultsFromHeapSize(0, kHeapLimit);
  isolate_ = v8::Isolate::New(params);
  owner_ = std::make_shared<IsolateOwner>(isolate_, std::move(allocator));
  isolate_->SetData(kRuntimeSlot, this);
  isolate_->AddNearHeapLimitCallback(&Runtime::nearHeapLimit, this);
  isolate_->SetOOMErrorHandler(&outOfMemory);
  // Once the script's garbage is gone the granted headroom is taken back.
  isolate_->AutomaticallyRestoreInitialHeapLimit(0.5);
  {
    concurrent::MutexLock lock(&watch_mu_);
    watched_ = isolate_;
  }

  v8::Locker locker(isolate_);
  v8::Isolate::Scope isolate_scope(isolate_);
  v8::HandleScope handle_scope(isolate_);
  const char* extensions[] = {kGuardExtensionName};
  v8::ExtensionConfiguration guards(1, extensions);
  v8::Local<v8::Context> context = v8::Context::New(isolate_, &guards);
  if (context.IsEmpty()) {
    return NewResponseError(kCodeStateSetup, "", errors::New("creating the script context failed"));
  }
  context_.Reset(isolate_, context);
  v8::Context::Scope context_scope(context);
  if (errors::Error error = GuardBuiltins(isolate_, context); !error.ok()) {
    return NewResponseError(kCodeStateSetup, "", std::move(error));
  }
  for (auto& marker : markers_) marker.Reset(isolate_, v8::Object::New(isolate_));
  v8::Local<v8::ArrayBuffer> buffer = v8::ArrayBuffer::New(isolate_, kWalkBufferSize);
  walk_store_ = buffer->GetBackingStore();
  errors::Result<v8::Local<v8::Function>> walker = NewWalker(isolate_, context, markers(), buffer);
  if (!walker.ok()) return NewResponseError(kCodeStateSetup, "", std::move(walker).error());
  walker_.Reset(isolate_, *walker);
  return errors::Error();
}

void Runtime::stop() {
  if (isolate_ == nullptr) return;
  {
    concurrent::MutexLock lock(&watch_mu_);
    watched_ = nullptr;
  }
  {
    v8::Locker locker(isolate_);
    v8::Isolate::Scope isolate_scope(isolate_);
    for (const auto& weak : bindings_) {
      if (std::shared_ptr<Binding> binding = weak.lock()) binding->function.Reset();
    }
    walker_.Reset();
    for (auto& marker : markers_) marker.Reset();
    context_.Reset();
    walk_store_.reset();
    // Threads still parked in the isolate keep it until they leave; nothing
    // of this runtime may be reached from it meanwhile.
    isolate_->RemoveNearHeapLimitCallback(&Runtime::nearHeapLimit, 0);
    isolate_->SetData(kRuntimeSlot, nullptr);
  }
  owner_->Orphan();
  LeaveThreadPark(owner_.get());
  owner_.reset();
  isolate_ = nullptr;
  allocator_ = nullptr;
  heap_grants_ = 0;
  broken_ = false;
}

Runtime::~Runtime() {
  if (registered_.load()) Watchdog::Get().Remove(this);
  concurrent::MutexLock lock(&call_mu_);
  stop();
}

size_t Runtime::nearHeapLimit(void* data, size_t current_heap_limit, size_t /*initial_heap_limit*/) {
  auto* rt = static_cast<Runtime*>(data);
  // Called by the engine on the thread that allocates, which holds the call
  // lock. Ends whatever script runs (or the next one) and lends room to
  // unwind; past the last grant the engine ends the process.
  rt->AssertCallLockHeld();
  if (rt->heap_grants_ >= kHeapGrants) return current_heap_limit;
  ++rt->heap_grants_;
  if (!rt->abort_) rt->abort_ = kOutOfMemory;
  rt->limit_ended_ = true;
  rt->isolate_->TerminateExecution();
  return current_heap_limit + kHeapHeadroom;
}

void Runtime::Abort(std::string message) {
  if (!abort_) abort_ = std::move(message);
  isolate_->TerminateExecution();
  // A termination request is only acted on at V8's next interrupt check,
  // which the rest of the script might never reach (it would then hit the
  // next run instead). Entering script code checks at once, and the
  // termination then unwinds through the native callback that called us.
  v8::HandleScope scope(isolate_);
  v8::Local<v8::Context> context = isolate_->GetCurrentContext();
  v8::Local<v8::Script> probe;
  if (v8::Script::Compile(context, v8::String::NewFromUtf8Literal(isolate_, "0")).ToLocal(&probe)) {
    probe->Run(context).IsEmpty();
  }
}

errors::Error Runtime::ready() {
  if (isolate_ == nullptr) {
    // A replacement failed to make its engine: try again.
    broken_ = true;
  } else if (heap_grants_ > 0) {
    // The guard fired while native code allocated, with no script left to
    // end; its termination request must not hit this run.
    ParkThread(owner_);
    v8::Locker locker(isolate_);
    v8::Isolate::Scope isolate_scope(isolate_);
    v8::HandleScope handle_scope(isolate_);
    isolate_->CancelTerminateExecution();
    recoverHeap();
  }
  if (broken_) return replace();
  return errors::Error();
}

void Runtime::recoverHeap() {
  // The script's garbage goes now, so the limit returns to its initial value
  // (AutomaticallyRestoreInitialHeapLimit). What globals still hold stays:
  // an engine whose live data alone fills half the heap can do little
  // useful any more, and is replaced at the next use.
  isolate_->LowMemoryNotification();
  malloc_trim(0);
  v8::HeapStatistics stats;
  isolate_->GetHeapStatistics(&stats);
  if (stats.used_heap_size() > kHeapLimit / 2) broken_ = true;
  heap_grants_ = 0;
}

void Runtime::releaseMemory() {
  budget_hit_ = false;
  isolate_->LowMemoryNotification();
  malloc_trim(0);
}

errors::Error Runtime::replace() {
  if (!replayable_) return errors::New(kBroken);
  ++replacements_;
  g_replacements.fetch_add(1, std::memory_order_relaxed);
  EngineWarning(fmt::format(
      "script runtime replaced: its data filled the heap after a script ran out of memory; "
      "{} script run(s) replayed in a new one",
      sources_.size()));
  stop();
  if (errors::Error error = start(); !error.ok()) {
    EngineError(fmt::format("script runtime: making its replacement failed: {}", error.message()));
    return error;
  }
  ParkThread(owner_);
  v8::Locker locker(isolate_);
  v8::Isolate::Scope isolate_scope(isolate_);
  v8::HandleScope handle_scope(isolate_);
  v8::Local<v8::Context> context = context_.Get(isolate_);
  v8::Context::Scope context_scope(context);
  const std::string* label = intern("replayed script run");
  for (size_t i = 0; i < sources_.size(); ++i) {
    rebind(context, i);
    CallScope scope(this, label);
    v8::TryCatch try_catch(isolate_);
    if (execute(context, sources_[i]).IsEmpty()) {
      EngineWarning(fmt::format("script runtime replaced: replaying run {} failed: {}", i + 1,
                                scriptError(context, try_catch).message()));
    }
  }
  rebind(context, sources_.size());
  if (broken_) return errors::New(kBroken);
  return errors::Error();
}

void Runtime::rebind(v8::Local<v8::Context> context, size_t runs) {
  std::erase_if(bindings_, [](const std::weak_ptr<Binding>& weak) { return weak.expired(); });
  for (const auto& weak : bindings_) {
    std::shared_ptr<Binding> binding = weak.lock();
    if (!binding || binding->runs != runs) continue;
    v8::TryCatch try_catch(isolate_);
    v8::Local<v8::Value> value;
    if (context->Global()->Get(context, NewString(isolate_, binding->name)).ToLocal(&value) && value->IsFunction()) {
      binding->function.Reset(isolate_, value.As<v8::Function>());
    }
  }
}

v8::MaybeLocal<v8::Value> Runtime::execute(v8::Local<v8::Context> context, std::string_view source) {
  v8::Local<v8::String> text;
  if (source.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !v8::String::NewFromUtf8(isolate_, source.data(), v8::NewStringType::kNormal, static_cast<int>(source.size()))
           .ToLocal(&text)) {
    isolate_->ThrowException(v8::Exception::RangeError(NewString(isolate_, "script source too long")));
    return {};
  }
  v8::ScriptOrigin origin(isolate_, v8::String::Empty(isolate_));
  v8::Local<v8::Script> script;
  if (!v8::Script::Compile(context, text, &origin).ToLocal(&script)) return {};
  return script->Run(context);
}

errors::Error Runtime::scriptError(v8::Local<v8::Context> context, v8::TryCatch& try_catch) {
  const bool timed_out = timed_out_;
  if (try_catch.HasTerminated() || abort_ || timed_out) {
    std::string text = abort_           ? std::move(*abort_)
                       : !timed_out      ? std::string("script execution terminated")
                       : start_deadline_ ? std::string(kStartDeadlineText)
                                         : TimeoutText();
    limit_ended_ = limit_ended_ || timed_out;
    abort_.reset();
    isolate_->CancelTerminateExecution();
    if (heap_grants_ > 0) recoverHeap();
    return errors::Error(std::move(text));
  }
  return errors::Error(errorText(isolate_, context, try_catch));
}

WalkMarkers Runtime::markers() {
  return WalkMarkers{markers_[0].Get(isolate_), markers_[1].Get(isolate_), markers_[2].Get(isolate_),
                     markers_[3].Get(isolate_)};
}

errors::Result<entity::Dynamic> Runtime::walkAndConvert(v8::Local<v8::Context> context, v8::Local<v8::Function> fn,
                                                        v8::Local<v8::Value> arg, v8::Local<v8::Value> value) {
  WalkMarkers markers = this->markers();
  // Conversions never nest: each runs under the call lock, which a script
  // cannot take again.
  const bool strict = !fn.IsEmpty();
  builder_.Begin(isolate_, context, static_cast<const uint8_t*>(walk_store_->Data()), strict);
  walk_ = &builder_;
  v8::Local<v8::Value> argv[] = {fn.IsEmpty() ? v8::Undefined(isolate_).As<v8::Value>() : fn.As<v8::Value>(),
                                 arg.IsEmpty() ? v8::Undefined(isolate_).As<v8::Value>() : arg,
                                 value.IsEmpty() ? v8::Undefined(isolate_).As<v8::Value>() : value,
                                 v8::Boolean::New(isolate_, strict)};
  v8::Local<v8::Value> outcome;
  bool ran = walker_.Get(isolate_)->Call(context, v8::Undefined(isolate_), 4, argv).ToLocal(&outcome);
  walk_ = nullptr;
  errors::Result<entity::Dynamic> result =
      ran ? WalkedResult(isolate_, context, markers, builder_, outcome, strict) : errors::New("script failed");
  builder_.Reset();
  return result;
}

// Everything a run or call needs, in order: the call lock, an engine that
// is ready, the engine entered, and the call's scope (with the label and
// deadline of CallScope).
#define JSVM_ENTER_(rt, label, deadline)                                \
  concurrent::MutexLock lock(&(rt)->call_mu_);                          \
  if (errors::Error error = (rt)->ready(); !error.ok()) return error;   \
  ParkThread((rt)->owner_);                                             \
  v8::Locker locker((rt)->isolate_);                                    \
  v8::Isolate::Scope isolate_scope((rt)->isolate_);                     \
  v8::HandleScope handle_scope((rt)->isolate_);                         \
  v8::Local<v8::Context> context = (rt)->context_.Get((rt)->isolate_);  \
  v8::Context::Scope context_scope(context);                            \
  CallScope call_scope((rt), (label), (deadline))

errors::Result<entity::Dynamic> Runtime::Run(std::string_view source, std::string_view owner, int64_t deadline) {
  const std::string* label = intern(owner.empty() ? std::string("script run") : fmt::format("script run of {}", owner));
  JSVM_ENTER_(this, label, deadline);
  if (deadline != 0) {
    // The caller's deadline may come before the watchdog's next look, and
    // a runtime without a time limit is not watched yet.
    if (errors::Error error = watched(); !error.ok()) {
      return errors::Wrapf(error, "script run not started: its deadline cannot be kept: {}", error);
    }
    if (nowNanos() >= deadline) return errors::New(kStartDeadlineText);
    Watchdog::Get().Poke();
  }
  v8::TryCatch try_catch(isolate_);
  // Kept to replay in a replacement engine unless the run ends by a limit
  // (it would only end so again).
  const bool kept = replayable_ && source_bytes_ + source.size() <= kReplayLimit;
  if (kept) {
    sources_.emplace_back(source);
    source_bytes_ += source.size();
  } else {
    replayable_ = false;
  }
  v8::Local<v8::Value> result;
  errors::Result<entity::Dynamic> native = errors::New("script failed");
  if (execute(context, source).ToLocal(&result)) native = walkAndConvert(context, {}, {}, result);
  if (!try_catch.HasCaught() && !try_catch.HasTerminated() && !abort_ && !result.IsEmpty()) return native;
  errors::Error error = scriptError(context, try_catch);
  if (kept && limit_ended_) {
    source_bytes_ -= sources_.back().size();
    sources_.pop_back();
  }
  return error;
}

errors::Error Runtime::Inspect(
    std::string_view source,
    const std::function<void(v8::Isolate*, v8::Local<v8::Context>, v8::Local<v8::Value>)>& inspect) {
  JSVM_ENTER_(this, intern("inspected script run"), 0);
  v8::TryCatch try_catch(isolate_);
  v8::Local<v8::Value> result;
  if (!execute(context, source).ToLocal(&result)) return scriptError(context, try_catch);
  inspect(isolate_, context, result);
  return errors::Error();
}

errors::Result<entity::Dynamic> Runtime::Get(std::string_view name) {
  JSVM_ENTER_(this, intern(fmt::format("read of {}", name)), 0);
  v8::TryCatch try_catch(isolate_);
  v8::Local<v8::Value> value;
  if (!context->Global()->Get(context, NewString(isolate_, name)).ToLocal(&value)) {
    return scriptError(context, try_catch);
  }
  errors::Result<entity::Dynamic> native = walkAndConvert(context, {}, {}, value);
  if (try_catch.HasCaught() || try_catch.HasTerminated() || abort_) return scriptError(context, try_catch);
  return native;
}

namespace {

// What `_state` counts for a value (see kStateBudget).
size_t stateBytes(const entity::Dynamic& value) {
  constexpr size_t kValue = 16;
  switch (value.kind()) {
    case entity::Kind::kText: return kValue + value.text().size();
    case entity::Kind::kBytes: return kValue + value.bytes().size();
    case entity::Kind::kList: {
      size_t n = kValue;
      for (const entity::Dynamic& item : value.list()) n += stateBytes(item);
      return n;
    }
    case entity::Kind::kMap: {
      size_t n = kValue;
      for (const auto& [key, item] : value.map()) n += key.size() + stateBytes(item);
      return n;
    }
    default: return kValue;
  }
}

size_t entryBytes(const std::string& key, const entity::Dynamic& value) { return key.size() + stateBytes(value); }

}  // namespace

errors::Error Runtime::StateFull(std::string_view key) {
  budget_hit_ = true;
  return errors::Errorf("_state is full: storing '{}' would take it past its budget of 16 MB", CapText(key));
}

errors::Error Runtime::SetState(std::string key, entity::Dynamic value) {
  const size_t added = entryBytes(key, value);
  auto it = state_.find(key);
  const size_t kept = state_bytes_ - (it == state_.end() ? 0 : entryBytes(it->first, it->second));
  if (added > kStateBudget - std::min(kept, kStateBudget)) return StateFull(key);
  state_bytes_ = kept + added;
  state_.insert_or_assign(std::move(key), std::move(value));
  return errors::Error();
}

bool Runtime::EraseState(const std::string& key) {
  auto it = state_.find(key);
  if (it == state_.end()) return false;
  state_bytes_ -= entryBytes(it->first, it->second);
  state_.erase(it);
  return true;
}

size_t Runtime::StateBytes() {
  concurrent::MutexLock lock(&call_mu_);
  return state_bytes_;
}

size_t Runtime::BufferBytes() {
  concurrent::MutexLock lock(&call_mu_);
  return allocator_ == nullptr ? 0 : allocator_->used();
}

int Runtime::Replacements() {
  concurrent::MutexLock lock(&call_mu_);
  return replacements_;
}

}  // namespace internal

struct Callable::Handle {
  std::shared_ptr<internal::Runtime> runtime;
  std::shared_ptr<internal::Binding> binding;
};

namespace internal {

errors::Result<std::optional<std::shared_ptr<Callable>>> Runtime::GetFunction(std::string_view name,
                                                                             std::string_view owner) {
  const std::string* label = intern(owner.empty() ? std::string(name) : fmt::format("{} of {}", name, owner));
  JSVM_ENTER_(this, intern(fmt::format("read of {}", name)), 0);
  v8::TryCatch try_catch(isolate_);
  v8::Local<v8::Value> value;
  if (!context->Global()->Get(context, NewString(isolate_, name)).ToLocal(&value)) {
    return scriptError(context, try_catch);
  }
  if (value->IsNullOrUndefined()) return std::optional<std::shared_ptr<Callable>>();
  if (!value->IsFunction()) {
    return errors::Errorf("{} is not a function", ToCappedUtf8(isolate_, value));
  }
  auto binding = std::make_shared<Binding>();
  binding->name = std::string(name);
  binding->label = label;
  binding->runs = sources_.size();
  binding->function.Reset(isolate_, value.As<v8::Function>());
  std::erase_if(bindings_, [](const std::weak_ptr<Binding>& weak) { return weak.expired(); });
  bindings_.push_back(binding);
  auto handle = std::make_unique<Callable::Handle>();
  handle->runtime = shared_from_this();
  handle->binding = std::move(binding);
  return std::optional<std::shared_ptr<Callable>>(std::shared_ptr<Callable>(new Callable(std::move(handle))));
}

errors::Result<entity::Dynamic> Runtime::Call(Binding& binding, const entity::Dynamic& arg) {
  JSVM_ENTER_(this, binding.label, 0);
  if (binding.function.IsEmpty()) {
    return errors::Errorf("{} is not a function in the replaced script runtime", binding.name);
  }
  v8::TryCatch try_catch(isolate_);
  v8::Local<v8::Value> script_arg = ToScript(isolate_, context, arg);
  if (script_arg.IsEmpty()) return scriptError(context, try_catch);
  errors::Result<entity::Dynamic> native = walkAndConvert(context, binding.function.Get(isolate_), script_arg, {});
  // The heap guard may have fired after the script's last point where it
  // could end: the script still outgrew its heap, and the call fails.
  if (try_catch.HasCaught() || try_catch.HasTerminated() || abort_) return scriptError(context, try_catch);
  return native;
}

void Runtime::Release(Binding& binding) {
  concurrent::MutexLock lock(&call_mu_);
  if (binding.function.IsEmpty()) return;
  v8::Locker locker(isolate_);
  v8::Isolate::Scope isolate_scope(isolate_);
  binding.function.Reset();
}

}  // namespace internal

Callable::Callable(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

Callable::~Callable() { handle_->runtime->Release(*handle_->binding); }

errors::Result<entity::Dynamic> Callable::Call(const entity::Dynamic& arg) const {
  return handle_->runtime->Call(*handle_->binding, arg);
}

Vm::Vm(std::shared_ptr<internal::Runtime> runtime) : runtime_(std::move(runtime)) {}
Vm::~Vm() = default;

errors::Result<entity::Dynamic> Vm::RunString(std::string_view source, std::string_view owner,
                                              std::optional<std::chrono::steady_clock::time_point> deadline) {
  int64_t end = 0;
  if (deadline) {
    // The steady clock counts from the same origin as the coarse monotonic
    // clock of the time limits; a deadline at or before it is one passed.
    end = std::max<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count(), 1);
  }
  return runtime_->Run(source, owner, end);
}
errors::Result<entity::Dynamic> Vm::Get(std::string_view name) { return runtime_->Get(name); }
errors::Result<std::optional<std::shared_ptr<Callable>>> Vm::GetFunction(std::string_view name,
                                                                        std::string_view owner) {
  return runtime_->GetFunction(name, owner);
}
void Vm::Interrupt(std::string reason) { runtime_->Interrupt(std::move(reason)); }

int Vm::CrcTableBuilds(int width) const {
  switch (width) {
    case 16: return runtime_->crc16().builds();
    case 32: return runtime_->crc32().builds();
    case 64: return runtime_->crc64().builds();
    default: return 0;
  }
}

size_t Vm::BufferBytes() const { return runtime_->BufferBytes(); }
size_t Vm::StateBytes() const { return runtime_->StateBytes(); }
int Vm::Replacements() const { return runtime_->Replacements(); }

uint64_t ReplacementsInProcess() { return g_replacements.load(std::memory_order_relaxed); }

errors::Result<std::unique_ptr<Vm>> GetVm(const Options& options) {
  ASSIGN_OR_RETURN(std::shared_ptr<internal::Runtime> runtime, internal::Runtime::New(options));
  return std::unique_ptr<Vm>(new Vm(std::move(runtime)));
}

errors::Result<std::unique_ptr<Vm>> GetVm() { return GetVm(Options()); }

}  // namespace jsvm
