#ifndef JSVM_INTERNAL_RUNTIME_H_
#define JSVM_INTERNAL_RUNTIME_H_

// The engine behind jsvm::Vm. Only translation units built with -fno-rtti
// and the libnode include path may include this header.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <v8.h>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "jsvm/crc.h"
#include "jsvm/internal/thread_park.h"
#include "jsvm/vm.h"
#include "sdk/entity/dynamic.h"
#include "sdk/errors/result.h"

namespace jsvm::internal {

// The marker objects the walker returns (see convert.cc).
struct WalkMarkers {
  v8::Local<v8::Object> done;    // the builder has the value
  v8::Local<v8::Object> deep;    // the value nests too deeply
  v8::Local<v8::Object> cyclic;  // the value contains a cycle
};

// Size of the byte buffer the walker writes a result into (see convert.cc);
// a larger result takes several batches.
constexpr size_t kWalkBufferSize = size_t{64} << 10;

// Assembles the native value from the walker's byte stream, batch by batch.
// Reused from one conversion to the next (its frames keep their storage);
// thread-compatible (used under the call lock).
class WalkBuilder {
 public:
  // Starts a conversion; `bytes` is the walker's buffer.
  void Begin(v8::Isolate* isolate, v8::Local<v8::Context> context, const uint8_t* bytes);
  // Takes the first `length` bytes of the buffer as one batch; `others`
  // holds the values the batch refers to by index. False once the
  // conversion has failed.
  bool Feed(size_t length, v8::Local<v8::Value> others);
  // The value, or the first error.
  errors::Result<entity::Dynamic> Finish();
  // Empties the frames a failed conversion left open and forgets it (Begin
  // and Finish do it too); for a conversion that ends without Finish.
  void Reset();

 private:
  struct Frame {
    bool is_map = false;
    bool have_key = false;
    uint32_t left = 0;
    std::string key;
    entity::DynamicList list;
    entity::DynamicMap map;
  };
  // Reads one token at `p` (before `end`); the position after it, or null
  // after a failure.
  const uint8_t* token(const uint8_t* p, const uint8_t* end, v8::Local<v8::Array> others);
  // The value at `index` of the batch's others.
  bool other(v8::Local<v8::Array> others, uint32_t index, v8::Local<v8::Value>* out);
  void open(bool is_map, uint32_t count);
  void place(entity::Dynamic value);
  void close();
  void fail(errors::Error error);

  v8::Isolate* isolate_ = nullptr;
  v8::Local<v8::Context> context_;
  const uint8_t* bytes_ = nullptr;
  std::vector<Frame> stack_;  // frames [0, depth_) are open
  size_t depth_ = 0;
  entity::Dynamic root_;
  bool done_ = false;
  size_t values_ = 0;  // values placed so far, bounded by kMaxConvertedValues
  errors::Error error_;
};

// The process-wide start-up snapshot: every runtime is made from it. Built on
// first use, before any runtime exists (an isolate from V8's own snapshot
// must not live beside ours), and kept until the process ends.
struct Snapshot {
  v8::StartupData blob{nullptr, 0};
  errors::Error error;  // why building it failed; the blob is then empty
};
const Snapshot& ProcessSnapshot();

// The native functions scripts can reach, for the snapshot's external
// reference table (null-terminated).
const intptr_t* ExternalReferences();

// Installs the globals into a fresh context, in the order a runtime sees
// them being set up. Runs only while the snapshot is being built.
errors::Error InstallGlobals(v8::Isolate* isolate, v8::Local<v8::Context> context);
errors::Error AttachCrc(v8::Isolate* isolate, v8::Local<v8::Context> context);

// One isolate with one context. Thread-safe: every entry point takes
// call_mu_ and then a v8::Locker, so one thread at a time runs script code.
class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  static errors::Result<std::shared_ptr<Runtime>> New();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime an isolate belongs to (set for every runtime isolate).
  static Runtime* From(v8::Isolate* isolate);

  errors::Result<entity::Dynamic> Run(std::string_view source) ABSL_LOCKS_EXCLUDED(call_mu_);
  errors::Result<entity::Dynamic> Get(std::string_view name) ABSL_LOCKS_EXCLUDED(call_mu_);
  errors::Result<std::optional<std::shared_ptr<Callable>>> GetFunction(std::string_view name)
      ABSL_LOCKS_EXCLUDED(call_mu_);
  errors::Result<entity::Dynamic> Call(const v8::Global<v8::Function>& fn, const entity::Dynamic& arg)
      ABSL_LOCKS_EXCLUDED(call_mu_);
  void Release(v8::Global<v8::Function>& fn) ABSL_LOCKS_EXCLUDED(call_mu_);

  // Runs `source` and hands its completion value to `inspect`, all under
  // the call lock; for tests of the native helpers.
  errors::Error Inspect(std::string_view source,
                        const std::function<void(v8::Isolate*, v8::Local<v8::Context>, v8::Local<v8::Value>)>& inspect)
      ABSL_LOCKS_EXCLUDED(call_mu_);

  // From a native callback during a run or call: stops the script at once,
  // past its try/catch and finally blocks; the run or call fails with
  // `message`. The caller returns from the callback without a value.
  void Abort(std::string message);

  // The `_state` map. Only native callbacks touch it, and they run inside a
  // run or call, that is with call_mu_ held.
  entity::DynamicMap& state() { return state_; }

  // The conversion in progress, for the walker's sink (a native callback,
  // so call_mu_ is held); null outside one.
  WalkBuilder* walk() { return walk_; }
  // The walker's markers as handles in the current scope.
  WalkMarkers markers() ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);

  Crc16& crc16() { return crc16_; }
  Crc32& crc32() { return crc32_; }
  Crc64& crc64() { return crc64_; }

 private:
  Runtime();
  // Turns what a TryCatch saw (an exception or an abort) into the error
  // text, and makes the isolate usable again after an abort.
  errors::Error scriptError(v8::Local<v8::Context> context, v8::TryCatch& try_catch)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);
  // Starts a run or call: clears the last abort and what the heap guard
  // left behind; fails when the runtime is broken.
  errors::Error begin() ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);
  // The heap guard (V8's near-heap-limit callback; `data` is the Runtime).
  static size_t nearHeapLimit(void* data, size_t current_heap_limit, size_t initial_heap_limit);
  // After a script ended by the heap guard: collects its garbage, and marks
  // the runtime broken when its live data still fills the heap.
  void recoverHeap() ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);
  // Converts a run's result or a global (fn empty), or calls fn with arg and
  // converts its result, through the walker. Exceptions stay in the caller's
  // TryCatch.
  errors::Result<entity::Dynamic> walkAndConvert(v8::Local<v8::Context> context, v8::Local<v8::Function> fn,
                                                 v8::Local<v8::Value> arg, v8::Local<v8::Value> value)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);

  // The isolate, shared with the threads parked in it (see thread_park.h).
  std::shared_ptr<IsolateOwner> owner_;
  v8::Isolate* isolate_ = nullptr;  // owner_->isolate()
  Crc16 crc16_;
  Crc32 crc32_;
  Crc64 crc64_;

  absl::Mutex call_mu_;
  v8::Global<v8::Context> context_ ABSL_GUARDED_BY(call_mu_);
  v8::Global<v8::Function> walker_ ABSL_GUARDED_BY(call_mu_);  // see NewWalker
  v8::Global<v8::Object> markers_[3] ABSL_GUARDED_BY(call_mu_);  // see WalkMarkers, in order
  // The walker's byte buffer; its memory stays put while the runtime lives.
  // Set once by New; its bytes are written and read under call_mu_.
  std::shared_ptr<v8::BackingStore> walk_store_;
  WalkBuilder* walk_ = nullptr;  // the conversion in progress; read under call_mu_
  WalkBuilder builder_;          // reused by conversions; under call_mu_
  std::optional<std::string> abort_;  // set by Abort, read under call_mu_
  int heap_grants_ = 0;               // see nearHeapLimit; under call_mu_
  bool broken_ = false;               // see recoverHeap; under call_mu_
  entity::DynamicMap state_;          // see state()
};

// Converts a script value into a native one (rules in jsvm/vm.h). Fails when
// a getter throws, when the value contains a cycle, or when it nests deeper
// than 64 levels.
errors::Result<entity::Dynamic> ToNative(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                         v8::Local<v8::Value> value);
// The walker, compiled in `context`, writing into `buffer` (of
// kWalkBufferSize bytes).
errors::Result<v8::Local<v8::Function>> NewWalker(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                  const WalkMarkers& markers, v8::Local<v8::ArrayBuffer> buffer);
// The walker is called as walker(fn, arg, value): with a function, it calls
// fn(arg) with `this` undefined and takes the result as the value. It returns
// the value itself when that is not a plain array or object, else
// markers.done (the value is in `builder`, which the runtime's walk() must
// return meanwhile), markers.deep or markers.cyclic. WalkedResult turns that outcome into the
// native value, with the rules and errors of ToNative; for plain arrays and
// objects several times faster than ToNative.
errors::Result<entity::Dynamic> WalkedResult(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                             const WalkMarkers& markers, WalkBuilder& builder,
                                             v8::Local<v8::Value> outcome);
// Converts a native value into a script value; never fails.
v8::Local<v8::Value> ToScript(v8::Isolate* isolate, v8::Local<v8::Context> context,
                              const entity::Dynamic& value);
// The default textual form of a native value: text as is, numbers in
// shortest form (NaN, +Inf and -Inf for the non-finite ones), composite
// values as JSON, the absent value as "null".
std::string DefaultText(const entity::Dynamic& value);

// The default textual form of a script value, for error and log messages:
// DefaultText of its native value, except that undefined reads "undefined"
// (null, like the absent value, "null"). Fails as ToNative fails.
errors::Result<std::string> ValueText(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                      v8::Local<v8::Value> value);

// A script value's own text (String(value)); "" when that throws.
std::string ToUtf8(v8::Isolate* isolate, v8::Local<v8::Value> value);
// A string's text in UTF-8.
std::string StringText(v8::Isolate* isolate, v8::Local<v8::String> s);
// A script string of UTF-8 text (at most about 512 MB, the engine's limit).
v8::Local<v8::String> NewString(v8::Isolate* isolate, std::string_view s);

// True for an object (not undefined, null or NaN) with a property `buffer`.
bool IsBuffer(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> value);
// The bytes a buffer views, in the script's memory (no copy). Valid while
// the script value lives and the call that received it runs. Failures are
// response errors 100040007 to 100040010.
errors::Result<std::span<const uint8_t>> BufferToBytes(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                       v8::Local<v8::Value> value);

}  // namespace jsvm::internal

#endif  // JSVM_INTERNAL_RUNTIME_H_
