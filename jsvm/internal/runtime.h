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

#include <v8.h>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "jsvm/crc.h"
#include "jsvm/vm.h"
#include "sdk/entity/dynamic.h"
#include "sdk/errors/result.h"

namespace jsvm::internal {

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

  Crc16& crc16() { return crc16_; }
  Crc32& crc32() { return crc32_; }
  Crc64& crc64() { return crc64_; }

 private:
  Runtime();
  // Turns what a TryCatch saw (an exception or an abort) into the error
  // text, and makes the isolate usable again after an abort.
  errors::Error scriptError(v8::Local<v8::Context> context, v8::TryCatch& try_catch)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);

  // Owned by the isolate's creator; outlives the isolate.
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator_;
  v8::Isolate* isolate_ = nullptr;
  Crc16 crc16_;
  Crc32 crc32_;
  Crc64 crc64_;

  absl::Mutex call_mu_;
  v8::Global<v8::Context> context_ ABSL_GUARDED_BY(call_mu_);
  std::optional<std::string> abort_;  // set by Abort, read under call_mu_
  entity::DynamicMap state_;          // see state()
};

// Converts a script value into a native one (rules in jsvm/vm.h). Fails when
// a getter throws, or when the value nests deeper than 64 levels (which
// includes cycles).
errors::Result<entity::Dynamic> ToNative(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                         v8::Local<v8::Value> value);
// Converts a native value into a script value; never fails.
v8::Local<v8::Value> ToScript(v8::Isolate* isolate, v8::Local<v8::Context> context,
                              const entity::Dynamic& value);
// The default textual form of a native value: text as is, numbers in
// shortest form, composite values as JSON, the absent value as "null".
std::string DefaultText(const entity::Dynamic& value);

// A script value's own text (String(value)); "" when that throws.
std::string ToUtf8(v8::Isolate* isolate, v8::Local<v8::Value> value);

// True for an object (not undefined, null or NaN) with a property `buffer`.
bool IsBuffer(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> value);
// The bytes a buffer views, in the script's memory (no copy). Valid while
// the script value lives and the call that received it runs. Failures are
// response errors 100040007 to 100040010.
errors::Result<std::span<const uint8_t>> BufferToBytes(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                       v8::Local<v8::Value> value);

}  // namespace jsvm::internal

#endif  // JSVM_INTERNAL_RUNTIME_H_
