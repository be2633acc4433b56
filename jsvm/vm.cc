#include "jsvm/vm.h"

#include <libplatform/libplatform.h>

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "jsvm/internal/embedded.h"
#include "jsvm/internal/response.h"
#include "jsvm/internal/runtime.h"

namespace jsvm {
namespace internal {
namespace {

// Index of the isolate data slot that holds the owning Runtime.
constexpr uint32_t kRuntimeSlot = 0;

// The heap of one runtime. The libraries take about 10 MB and a parse script
// works on payloads of kilobytes, so 128 MB is far more than any sane script
// needs, while a runaway script stays bounded and a few runtimes per process
// cannot exhaust the machine.
constexpr size_t kHeapLimit = size_t{128} << 20;
// What the guard grants past the limit so the terminated script can unwind;
// a single allocation larger than this (a huge string) gets more grants, up
// to kHeapGrants in all, before the engine gives up.
constexpr size_t kHeapHeadroom = size_t{64} << 20;
constexpr int kHeapGrants = 4;
constexpr const char* kOutOfMemory = "script ran out of memory (heap limit 128 MB)";
constexpr const char* kBroken = "script runtime unusable: its data fills the heap after running out of memory";

// V8 is initialised once per process and never torn down: runtimes may be
// released on any thread at any time up to the process's exit.
void initV8() {
  static std::once_flag once;
  std::call_once(once, [] {
    static std::unique_ptr<v8::Platform> platform = v8::platform::NewDefaultPlatform();
    v8::V8::InitializePlatform(platform.get());
    v8::V8::Initialize();
  });
}

std::string errorText(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::TryCatch& try_catch) {
  std::string text = try_catch.Exception().IsEmpty() ? "script failed" : ToUtf8(isolate, try_catch.Exception());
  v8::Local<v8::Message> message = try_catch.Message();
  if (!message.IsEmpty()) {
    std::string name = ToUtf8(isolate, message->GetScriptResourceName());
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
    return new Snapshot(buildSnapshot());
  }();
  return *snapshot;
}

Runtime* Runtime::From(v8::Isolate* isolate) { return static_cast<Runtime*>(isolate->GetData(kRuntimeSlot)); }

Runtime::Runtime() = default;

errors::Result<std::shared_ptr<Runtime>> Runtime::New() {
  const Snapshot& snapshot = ProcessSnapshot();
  if (!snapshot.error.ok()) return snapshot.error;
  std::shared_ptr<Runtime> rt(new Runtime());
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
  v8::Isolate::CreateParams params;
  // V8 only reads the blob; the API merely lacks the const.
  params.snapshot_blob = const_cast<v8::StartupData*>(&snapshot.blob);
  params.external_references = ExternalReferences();
  params.array_buffer_allocator = allocator.get();
  params.constraints.ConfigureDefaultsFromHeapSize(0, kHeapLimit);
  rt->isolate_ = v8::Isolate::New(params);
  rt->owner_ = std::make_shared<IsolateOwner>(rt->isolate_, std::move(allocator));
  rt->isolate_->SetData(kRuntimeSlot, rt.get());
  rt->isolate_->AddNearHeapLimitCallback(&Runtime::nearHeapLimit, rt.get());
  // Once the script's garbage is gone the granted headroom is taken back.
  rt->isolate_->AutomaticallyRestoreInitialHeapLimit(0.5);

  absl::MutexLock lock(&rt->call_mu_);
  v8::Locker locker(rt->isolate_);
  v8::Isolate::Scope isolate_scope(rt->isolate_);
  v8::HandleScope handle_scope(rt->isolate_);
  v8::Local<v8::Context> context = v8::Context::New(rt->isolate_);
  if (context.IsEmpty()) {
    return NewResponseError(kCodeStateSetup, "", errors::New("creating the script context failed"));
  }
  rt->context_.Reset(rt->isolate_, context);
  {
    v8::Context::Scope context_scope(context);
    for (auto& marker : rt->markers_) marker.Reset(rt->isolate_, v8::Object::New(rt->isolate_));
    v8::Local<v8::ArrayBuffer> buffer = v8::ArrayBuffer::New(rt->isolate_, kWalkBufferSize);
    rt->walk_store_ = buffer->GetBackingStore();
    errors::Result<v8::Local<v8::Function>> walker = NewWalker(rt->isolate_, context, rt->markers(), buffer);
    if (!walker.ok()) return NewResponseError(kCodeStateSetup, "", std::move(walker).error());
    rt->walker_.Reset(rt->isolate_, *walker);
  }
  return rt;
}

Runtime::~Runtime() {
  if (isolate_ == nullptr) return;
  {
    absl::MutexLock lock(&call_mu_);
    v8::Locker locker(isolate_);
    v8::Isolate::Scope isolate_scope(isolate_);
    walker_.Reset();
    for (auto& marker : markers_) marker.Reset();
    context_.Reset();
    // Threads still parked in the isolate keep it until they leave; nothing
    // of this runtime may be reached from it meanwhile.
    isolate_->RemoveNearHeapLimitCallback(&Runtime::nearHeapLimit, 0);
    isolate_->SetData(kRuntimeSlot, nullptr);
  }
  owner_->Orphan();
  LeaveThreadPark(owner_.get());
}

size_t Runtime::nearHeapLimit(void* data, size_t current_heap_limit, size_t /*initial_heap_limit*/) {
  auto* rt = static_cast<Runtime*>(data);
  // Called by the engine on the thread that allocates, which holds the call
  // lock. Ends whatever script runs (or the next one) and lends room to
  // unwind; past the last grant the engine ends the process, which only a
  // script allocating gigabytes in single steps can reach.
  if (rt->heap_grants_ >= kHeapGrants) return current_heap_limit;
  ++rt->heap_grants_;
  if (!rt->abort_) rt->abort_ = kOutOfMemory;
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

errors::Error Runtime::begin() {
  abort_.reset();
  // The guard may have fired while native code allocated, with no script
  // left to end; its termination request must not hit this run.
  if (heap_grants_ > 0) {
    isolate_->CancelTerminateExecution();
    recoverHeap();
  }
  if (broken_) return errors::New(kBroken);
  return errors::Error();
}

void Runtime::recoverHeap() {
  // The script's garbage goes now, so the limit returns to its initial value
  // (AutomaticallyRestoreInitialHeapLimit). What globals still hold stays:
  // a runtime whose live data alone fills the heap can do nothing useful
  // any more, and fails every later run and call instead of growing.
  isolate_->LowMemoryNotification();
  v8::HeapStatistics stats;
  isolate_->GetHeapStatistics(&stats);
  if (stats.used_heap_size() > kHeapLimit / 2) broken_ = true;
  heap_grants_ = 0;
}

errors::Error Runtime::scriptError(v8::Local<v8::Context> context, v8::TryCatch& try_catch) {
  if (try_catch.HasTerminated() || abort_) {
    std::string text = abort_ ? std::move(*abort_) : std::string("script execution terminated");
    abort_.reset();
    isolate_->CancelTerminateExecution();
    if (heap_grants_ > 0) recoverHeap();
    return errors::Error(std::move(text));
  }
  return errors::Error(errorText(isolate_, context, try_catch));
}

WalkMarkers Runtime::markers() {
  return WalkMarkers{markers_[0].Get(isolate_), markers_[1].Get(isolate_), markers_[2].Get(isolate_)};
}

errors::Result<entity::Dynamic> Runtime::walkAndConvert(v8::Local<v8::Context> context, v8::Local<v8::Function> fn,
                                                        v8::Local<v8::Value> arg, v8::Local<v8::Value> value) {
  WalkMarkers markers = this->markers();
  // Conversions never nest: each runs under the call lock, which a script
  // cannot take again.
  builder_.Begin(isolate_, context, static_cast<const uint8_t*>(walk_store_->Data()));
  walk_ = &builder_;
  v8::Local<v8::Value> argv[] = {fn.IsEmpty() ? v8::Undefined(isolate_).As<v8::Value>() : fn.As<v8::Value>(),
                                 arg.IsEmpty() ? v8::Undefined(isolate_).As<v8::Value>() : arg,
                                 value.IsEmpty() ? v8::Undefined(isolate_).As<v8::Value>() : value};
  v8::Local<v8::Value> outcome;
  bool ran = walker_.Get(isolate_)->Call(context, v8::Undefined(isolate_), 3, argv).ToLocal(&outcome);
  walk_ = nullptr;
  errors::Result<entity::Dynamic> result =
      ran ? WalkedResult(isolate_, context, markers, builder_, outcome) : errors::New("script failed");
  builder_.Reset();
  return result;
}

// Everything a run or call needs entered, in order.
#define JSVM_ENTER_(rt)                                            \
  ParkThread((rt)->owner_);                                        \
  v8::Locker locker((rt)->isolate_);                               \
  v8::Isolate::Scope isolate_scope((rt)->isolate_);                \
  v8::HandleScope handle_scope((rt)->isolate_);                    \
  v8::Local<v8::Context> context = (rt)->context_.Get((rt)->isolate_); \
  v8::Context::Scope context_scope(context)

errors::Result<entity::Dynamic> Runtime::Run(std::string_view source) {
  absl::MutexLock lock(&call_mu_);
  JSVM_ENTER_(this);
  if (errors::Error error = begin(); !error.ok()) return error;
  v8::TryCatch try_catch(isolate_);
  v8::Local<v8::String> text;
  if (!v8::String::NewFromUtf8(isolate_, source.data(), v8::NewStringType::kNormal, static_cast<int>(source.size()))
           .ToLocal(&text)) {
    return errors::New("script source too long");
  }
  v8::ScriptOrigin origin(isolate_, v8::String::Empty(isolate_));
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> result;
  if (!v8::Script::Compile(context, text, &origin).ToLocal(&script) || !script->Run(context).ToLocal(&result)) {
    return scriptError(context, try_catch);
  }
  errors::Result<entity::Dynamic> native = walkAndConvert(context, {}, {}, result);
  if (try_catch.HasCaught() || try_catch.HasTerminated()) return scriptError(context, try_catch);
  return native;
}

errors::Error Runtime::Inspect(
    std::string_view source,
    const std::function<void(v8::Isolate*, v8::Local<v8::Context>, v8::Local<v8::Value>)>& inspect) {
  absl::MutexLock lock(&call_mu_);
  JSVM_ENTER_(this);
  if (errors::Error error = begin(); !error.ok()) return error;
  v8::TryCatch try_catch(isolate_);
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> result;
  if (!v8::Script::Compile(context, NewString(isolate_, source)).ToLocal(&script) || !script->Run(context).ToLocal(&result)) {
    return scriptError(context, try_catch);
  }
  inspect(isolate_, context, result);
  return errors::Error();
}

errors::Result<entity::Dynamic> Runtime::Get(std::string_view name) {
  absl::MutexLock lock(&call_mu_);
  JSVM_ENTER_(this);
  if (errors::Error error = begin(); !error.ok()) return error;
  v8::TryCatch try_catch(isolate_);
  v8::Local<v8::Value> value;
  if (!context->Global()->Get(context, NewString(isolate_, name)).ToLocal(&value)) {
    return scriptError(context, try_catch);
  }
  errors::Result<entity::Dynamic> native = walkAndConvert(context, {}, {}, value);
  if (try_catch.HasCaught() || try_catch.HasTerminated()) return scriptError(context, try_catch);
  return native;
}

}  // namespace internal

struct Callable::Handle {
  std::shared_ptr<internal::Runtime> runtime;
  v8::Global<v8::Function> function;
};

namespace internal {

errors::Result<std::optional<std::shared_ptr<Callable>>> Runtime::GetFunction(std::string_view name) {
  absl::MutexLock lock(&call_mu_);
  JSVM_ENTER_(this);
  if (errors::Error error = begin(); !error.ok()) return error;
  v8::TryCatch try_catch(isolate_);
  v8::Local<v8::Value> value;
  if (!context->Global()->Get(context, NewString(isolate_, name)).ToLocal(&value)) {
    return scriptError(context, try_catch);
  }
  if (value->IsNullOrUndefined()) return std::optional<std::shared_ptr<Callable>>();
  if (!value->IsFunction()) {
    return errors::Errorf("{} is not a function", ToUtf8(isolate_, value));
  }
  auto handle = std::make_unique<Callable::Handle>();
  handle->runtime = shared_from_this();
  handle->function.Reset(isolate_, value.As<v8::Function>());
  return std::optional<std::shared_ptr<Callable>>(std::shared_ptr<Callable>(new Callable(std::move(handle))));
}

errors::Result<entity::Dynamic> Runtime::Call(const v8::Global<v8::Function>& fn, const entity::Dynamic& arg) {
  absl::MutexLock lock(&call_mu_);
  JSVM_ENTER_(this);
  if (errors::Error error = begin(); !error.ok()) return error;
  v8::TryCatch try_catch(isolate_);
  errors::Result<entity::Dynamic> native =
      walkAndConvert(context, fn.Get(isolate_), ToScript(isolate_, context, arg), {});
  if (try_catch.HasCaught() || try_catch.HasTerminated()) return scriptError(context, try_catch);
  return native;
}

void Runtime::Release(v8::Global<v8::Function>& fn) {
  absl::MutexLock lock(&call_mu_);
  v8::Locker locker(isolate_);
  v8::Isolate::Scope isolate_scope(isolate_);
  fn.Reset();
}

}  // namespace internal

Callable::Callable(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

Callable::~Callable() { handle_->runtime->Release(handle_->function); }

errors::Result<entity::Dynamic> Callable::Call(const entity::Dynamic& arg) const {
  return handle_->runtime->Call(handle_->function, arg);
}

Vm::Vm(std::shared_ptr<internal::Runtime> runtime) : runtime_(std::move(runtime)) {}
Vm::~Vm() = default;

errors::Result<entity::Dynamic> Vm::RunString(std::string_view source) { return runtime_->Run(source); }
errors::Result<entity::Dynamic> Vm::Get(std::string_view name) { return runtime_->Get(name); }
errors::Result<std::optional<std::shared_ptr<Callable>>> Vm::GetFunction(std::string_view name) {
  return runtime_->GetFunction(name);
}

int Vm::CrcTableBuilds(int width) const {
  switch (width) {
    case 16: return runtime_->crc16().builds();
    case 32: return runtime_->crc32().builds();
    case 64: return runtime_->crc64().builds();
    default: return 0;
  }
}

errors::Result<std::unique_ptr<Vm>> GetVm() {
  ASSIGN_OR_RETURN(std::shared_ptr<internal::Runtime> runtime, internal::Runtime::New());
  return std::unique_ptr<Vm>(new Vm(std::move(runtime)));
}

}  // namespace jsvm
