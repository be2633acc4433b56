#ifndef JSVM_INTERNAL_RUNTIME_H_
#define JSVM_INTERNAL_RUNTIME_H_

// The engine behind jsvm::Vm. Only translation units built with -fno-rtti
// and the libnode include path may include this header.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <v8.h>

#include "absl/base/thread_annotations.h"
#include "jsvm/crc.h"
#include "jsvm/internal/thread_park.h"
#include "jsvm/vm.h"
#include "sdk/entity/dynamic.h"
#include "sdk/errors/result.h"
#include "sdk/sync/mutex.h"

namespace jsvm::internal {

// The marker objects the walker returns (see convert.cc).
struct WalkMarkers {
  v8::Local<v8::Object> done;            // the builder has the value
  v8::Local<v8::Object> deep;            // the value nests too deeply
  v8::Local<v8::Object> cyclic;          // the value contains a cycle
  v8::Local<v8::Object> holds_function;  // a function, where functions are refused
};

// Size of the byte buffer the walker writes a result into (see convert.cc);
// a larger result takes several batches.
constexpr size_t kWalkBufferSize = size_t{64} << 10;

// Assembles the native value from the walker's byte stream, batch by batch.
// Reused from one conversion to the next (its frames keep their storage);
// thread-compatible (used under the call lock).
class WalkBuilder {
 public:
  // Starts a conversion; `bytes` is the walker's buffer. With
  // `refuse_functions`, a function in the value fails it (not encodable).
  void Begin(v8::Isolate* isolate, v8::Local<v8::Context> context, const uint8_t* bytes, bool refuse_functions);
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
  bool refuse_functions_ = false;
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

// Bytes of module sources the process keeps (at most 32 MB; see
// Options::moduleFolders); for tests.
size_t KeptModuleSourceBytes();

// The native functions scripts can reach, for the snapshot's external
// reference table (null-terminated).
const intptr_t* ExternalReferences();

// Installs the globals into a fresh context, in the order a runtime sees
// them being set up. Runs only while the snapshot is being built.
errors::Error InstallGlobals(v8::Isolate* isolate, v8::Local<v8::Context> context);
errors::Error AttachCrc(v8::Isolate* isolate, v8::Local<v8::Context> context);
// Replaces the engine's built-ins that a script could make end the process
// (see funcs.cc); run in each runtime's new context.
errors::Error GuardBuiltins(v8::Isolate* isolate, v8::Local<v8::Context> context);
// The engine extension that guards the array built-ins which loop natively
// over a length the script chooses (see funcs.cc). Registered once per
// process before the first runtime; each runtime's context is made with it.
inline constexpr const char* kGuardExtensionName = "jsvm/guards";
void RegisterGuardExtension();

// The allocator behind one runtime's array buffers: calloc and free, with
// the bytes it holds counted against a budget. An allocation past the budget
// fails; the engine then collects garbage and tries again, and at last
// throws a RangeError in the script. Thread-safe: the engine frees buffers
// on its own threads too.
class BudgetAllocator final : public v8::ArrayBuffer::Allocator {
 public:
  explicit BudgetAllocator(size_t budget) : budget_(budget) {}
  void* Allocate(size_t length) override;
  void* AllocateUninitialized(size_t length) override;
  void Free(void* data, size_t length) override;
  // Bytes held now.
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  // Whether an allocation was refused since the last look.
  bool TakeRefused() { return refused_.exchange(false, std::memory_order_relaxed); }

 private:
  bool reserve(size_t length);
  const size_t budget_;
  std::atomic<size_t> used_{0};
  std::atomic<bool> refused_{false};
};

// A function fetched from a runtime and made callable. It stays bound to the
// function object it was made from; when the runtime replaces its engine
// (see Runtime) it is bound again to what the global `name` holds after the
// `runs` runs that preceded the fetch were replayed. Guarded by the owning
// runtime's call_mu_.
struct Binding {
  std::string name;
  const std::string* label = nullptr;  // names its calls in a FATAL line (see Runtime::Watch)
  size_t runs = 0;
  v8::Global<v8::Function> function;  // empty when the replayed runs left no function
};

// How long a run or call may go on after its end was asked for (its time
// limit, its deadline, Interrupt) before the watchdog takes the engine for
// stuck in native code and ends the process (10 s); tests make it shorter.
std::chrono::nanoseconds StuckGrace();
void SetStuckGraceForTesting(std::chrono::nanoseconds grace);

// The one thread that ends runs and calls past their time limit or
// deadline, and ends the process when one is stuck (see Runtime::Watch).
// Started with the first runtime that has a limit (or the first run with a
// deadline), never ended. Thread-safe.
class Watchdog {
 public:
  static Watchdog& Get();
  // Registers `runtime`, which stays registered until Remove returns.
  // Starts the thread if it does not run yet; when the system refuses it,
  // fails and registers nothing (the next Add tries again).
  errors::Error Add(Runtime* runtime) ABSL_LOCKS_EXCLUDED(mu_);
  void Remove(Runtime* runtime) ABSL_LOCKS_EXCLUDED(mu_);
  // Makes the thread look at every runtime again now: a deadline nearer
  // than its next look came, or an end was asked for.
  void Poke() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  Watchdog() = default;
  void loop() ABSL_LOCKS_EXCLUDED(mu_);

  concurrent::Mutex mu_;
  std::vector<Runtime*> runtimes_ ABSL_GUARDED_BY(mu_);
  bool changed_ ABSL_GUARDED_BY(mu_) = false;  // a runtime came or Poke: look again now
  bool started_ ABSL_GUARDED_BY(mu_) = false;
};

// One runtime: an engine instance (isolate and context) with what lives
// beyond it (the `_state` map, the checksum caches, the sources of the runs
// so far and the fetched functions). Thread-safe: every entry point takes
// call_mu_ and then a v8::Locker, so one thread at a time runs script code.
//
// When a script ran out of memory and what the runtime's globals keep still
// fills half the heap, the engine is replaced at the next use: a fresh one
// runs again the runs that ended normally (in order, with their sources
// kept, up to kReplayLimit bytes) and binds the fetched functions again.
class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  static errors::Result<std::shared_ptr<Runtime>> New(const Options& options = Options());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime an isolate belongs to (set for every runtime isolate).
  static Runtime* From(v8::Isolate* isolate);

  // See Vm. `deadline` is on the steady clock in nanoseconds, 0 for none.
  errors::Result<entity::Dynamic> Run(std::string_view source, std::string_view owner = {}, int64_t deadline = 0)
      ABSL_LOCKS_EXCLUDED(call_mu_);
  errors::Result<entity::Dynamic> Get(std::string_view name) ABSL_LOCKS_EXCLUDED(call_mu_);
  errors::Result<std::optional<std::shared_ptr<Callable>>> GetFunction(std::string_view name,
                                                                      std::string_view owner = {})
      ABSL_LOCKS_EXCLUDED(call_mu_);
  // Ends the run or call in progress, if any, with error `reason`; see Vm.
  void Interrupt(std::string reason) ABSL_LOCKS_EXCLUDED(watch_mu_);
  errors::Result<entity::Dynamic> Call(Binding& binding, const entity::Dynamic& arg) ABSL_LOCKS_EXCLUDED(call_mu_);
  void Release(Binding& binding) ABSL_LOCKS_EXCLUDED(call_mu_);

  // Runs `source` and hands its completion value to `inspect`, all under
  // the call lock; for tests of the native helpers.
  errors::Error Inspect(std::string_view source,
                        const std::function<void(v8::Isolate*, v8::Local<v8::Context>, v8::Local<v8::Value>)>& inspect)
      ABSL_LOCKS_EXCLUDED(call_mu_);

  // From a native callback during a run or call: stops the script at once,
  // past its try/catch and finally blocks; the run or call fails with
  // `message`, in which the caller has capped what the script controls
  // (TextCap). The caller returns from the callback without a value.
  void Abort(std::string message) ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);

  // From a native callback: ends the run or call as past its time limit
  // (or its deadline), like Abort.
  void TimeLimitReached() ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);
  // From a native callback: the time the current run or call has left; none
  // without a time limit or deadline.
  std::optional<std::chrono::nanoseconds> TimeLeft() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);
  // From a native callback: sleeps `duration`, or less when Interrupt ends
  // the run or call meanwhile; it then aborts it and returns false.
  bool Sleep(std::chrono::nanoseconds duration) ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_) ABSL_LOCKS_EXCLUDED(watch_mu_);
  // The error of a run or call ended by the time limit.
  std::string TimeoutText() const;

  // For the watchdog, with `now` on the steady clock in nanoseconds: when
  // the run or call in progress is past its deadline, asks the engine to
  // interrupt it (see onTimeLimit). When one it asked to end (or Interrupt
  // did) still runs StuckGrace() later, the engine is stuck in native code,
  // where no end reaches it: logs a FATAL line naming the run or call and
  // ends the process (status 1), so that its service manager starts it
  // again. Returns when to look again: the deadline of the run or call in
  // progress, the end of its grace, or one time limit from now.
  int64_t Watch(int64_t now) ABSL_LOCKS_EXCLUDED(watch_mu_);

  // Diagnostics: bytes held by array buffers, engines replaced so far.
  size_t BufferBytes() ABSL_LOCKS_EXCLUDED(call_mu_);
  int Replacements() ABSL_LOCKS_EXCLUDED(call_mu_);

  // For native callbacks, which run inside a run or call of the runtime and
  // so on the thread that holds its call lock: tells the analysis so.
  void AssertCallLockHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK(call_mu_) { call_mu_.AssertHeld(); }

  // The `_state` map and the bytes it counts against kStateBudget (16 for
  // every value, entry and element, plus the bytes of its keys, texts and
  // byte arrays).
  const entity::DynamicMap& state() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_) { return state_; }
  size_t StateBytes() ABSL_LOCKS_EXCLUDED(call_mu_);
  // Stores `value` under `key`, or fails and changes nothing when that
  // would take `_state` past its budget.
  errors::Error SetState(std::string key, entity::Dynamic value) ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);
  // The failure of a store whose value alone is past the budget.
  errors::Error StateFull(std::string_view key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);
  // Erases `key`; false when there is none.
  bool EraseState(const std::string& key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);

  // The conversion in progress, for the walker's sink; null outside one.
  WalkBuilder* walk() ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_) { return walk_; }
  // The walker's markers as handles in the current scope.
  WalkMarkers markers() ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);

  // Real paths of the folders `require` may load from (Options), fixed when
  // the runtime is made.
  const std::vector<std::filesystem::path>& ModuleFolders() const { return module_folders_; }

  // Each runtime's own checksum caches (they have their own locks).
  Crc16& crc16() { return crc16_; }
  Crc32& crc32() { return crc32_; }
  Crc64& crc64() { return crc64_; }

 private:
  class CallScope;
  explicit Runtime(const Options& options);

  // Makes a new engine from the process snapshot, or ends the current one.
  errors::Error start() ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);
  void stop() ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);
  // Before entering the engine: settles what the heap guard left behind and
  // replaces a broken engine.
  errors::Error ready() ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);
  errors::Error replace() ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);
  // Binds the fetched functions made after `runs` runs to the current
  // engine's globals.
  void rebind(v8::Local<v8::Context> context, size_t runs) ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);
  // Compiles and runs `source`; exceptions stay in the caller's TryCatch.
  v8::MaybeLocal<v8::Value> execute(v8::Local<v8::Context> context, std::string_view source)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);
  // Turns what a TryCatch saw (an exception, an abort, the heap guard or
  // the time limit) into the error text, and makes the isolate usable again.
  errors::Error scriptError(v8::Local<v8::Context> context, v8::TryCatch& try_catch)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);
  // The heap guard (V8's near-heap-limit callback; `data` is the Runtime).
  static size_t nearHeapLimit(void* data, size_t current_heap_limit, size_t initial_heap_limit);
  // The interrupt the watchdog requests (`data` is the Runtime). It runs on
  // the thread running the script, and ends the run or call only if that
  // one is past its deadline: a request that arrives after the run or call
  // it was meant for has ended finds the next one within its time and does
  // nothing.
  static void onTimeLimit(v8::Isolate* isolate, void* data);
  // The interrupt Interrupt requests; ends the run or call only if it is
  // still the one Interrupt meant.
  static void onInterrupt(v8::Isolate* isolate, void* data);
  // A label for FATAL lines, kept as long as the runtime.
  const std::string* intern(std::string label) ABSL_LOCKS_EXCLUDED(watch_mu_);
  // Registers the runtime with the watchdog unless it is already.
  errors::Error watched() ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);
  // After a script ended by the heap guard: collects its garbage, and marks
  // the engine broken when its live data still fills half the heap.
  void recoverHeap() ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);
  // After a run or call that hit a budget (heap, array buffers, `_state`):
  // collects its garbage and hands the memory it freed back to the system.
  // Not after every call: a full collection takes milliseconds.
  void releaseMemory() ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);
  // Converts a run's result or a global (fn empty; functions read as
  // absent), or calls fn with arg and converts its result (a function in it
  // fails: not encodable), through the walker. Exceptions stay in the
  // caller's TryCatch.
  errors::Result<entity::Dynamic> walkAndConvert(v8::Local<v8::Context> context, v8::Local<v8::Function> fn,
                                                 v8::Local<v8::Value> arg, v8::Local<v8::Value> value)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);

  const std::chrono::nanoseconds timeout_;  // zero: no time limit
  const std::vector<std::filesystem::path> module_folders_;
  Crc16 crc16_;
  Crc32 crc32_;
  Crc64 crc64_;

  // Taken by every entry point for the whole run or call, the conversion of
  // its result included; native callbacks run with it held.
  mutable concurrent::Mutex call_mu_;
  // The engine, made by start() and ended by stop().
  std::shared_ptr<IsolateOwner> owner_ ABSL_GUARDED_BY(call_mu_);  // shared with the threads parked in the isolate
  v8::Isolate* isolate_ ABSL_GUARDED_BY(call_mu_) = nullptr;       // owner_->isolate()
  BudgetAllocator* allocator_ ABSL_GUARDED_BY(call_mu_) = nullptr;  // owned by owner_
  v8::Global<v8::Context> context_ ABSL_GUARDED_BY(call_mu_);
  v8::Global<v8::Function> walker_ ABSL_GUARDED_BY(call_mu_);  // see NewWalker
  v8::Global<v8::Object> markers_[4] ABSL_GUARDED_BY(call_mu_);  // see WalkMarkers, in order
  // The walker's byte buffer; its memory stays put while the engine lives.
  std::shared_ptr<v8::BackingStore> walk_store_ ABSL_GUARDED_BY(call_mu_);
  WalkBuilder* walk_ ABSL_GUARDED_BY(call_mu_) = nullptr;  // the conversion in progress
  WalkBuilder builder_ ABSL_GUARDED_BY(call_mu_);          // reused by conversions
  // Why the current run or call is ending (set by Abort and the heap guard).
  std::optional<std::string> abort_ ABSL_GUARDED_BY(call_mu_);
  // The heap guard or the time limit ended the current run or call.
  bool limit_ended_ ABSL_GUARDED_BY(call_mu_) = false;
  int heap_grants_ ABSL_GUARDED_BY(call_mu_) = 0;  // see nearHeapLimit
  bool budget_hit_ ABSL_GUARDED_BY(call_mu_) = false;  // see releaseMemory
  bool broken_ ABSL_GUARDED_BY(call_mu_) = false;  // see recoverHeap
  int replacements_ ABSL_GUARDED_BY(call_mu_) = 0;
  // The runs to replay in a new engine, in order, and their total size;
  // past kReplayLimit nothing more is kept and the engine cannot be replaced.
  std::vector<std::string> sources_ ABSL_GUARDED_BY(call_mu_);
  size_t source_bytes_ ABSL_GUARDED_BY(call_mu_) = 0;
  bool replayable_ ABSL_GUARDED_BY(call_mu_) = true;
  std::vector<std::weak_ptr<Binding>> bindings_ ABSL_GUARDED_BY(call_mu_);
  entity::DynamicMap state_ ABSL_GUARDED_BY(call_mu_);  // see state()
  size_t state_bytes_ ABSL_GUARDED_BY(call_mu_) = 0;

  // The time limit. The calling thread numbers each run or call and sets
  // running_, deadline_ and label_ when it starts and clears them when it
  // ends (no lock, no system call); the watchdog reads them and asks for an
  // interrupt, which decides on the calling thread itself (onTimeLimit).
  // running_ is stored after the other two at the start and before them
  // at the end, so a reader that sees the same number before and after
  // reading them has read that run's or call's.
  std::atomic<uint64_t> running_{0};  // the run or call in progress; 0 between them
  std::atomic<int64_t> deadline_{0};  // steady clock, nanoseconds; 0: none
  std::atomic<const std::string*> label_{nullptr};  // interned in labels_
  uint64_t sequence_ ABSL_GUARDED_BY(call_mu_) = 0;  // numbers runs and calls
  bool start_deadline_ ABSL_GUARDED_BY(call_mu_) = false;  // deadline_ is the caller's, not the limit
  bool timed_out_ ABSL_GUARDED_BY(call_mu_) = false;  // the time limit or deadline ended the current one
  bool terminated_ ABSL_GUARDED_BY(call_mu_) = false;  // an interrupt terminated the current one
  std::atomic<bool> registered_{false};  // with the watchdog
  // What the watchdog and Interrupt may touch of the engine.
  concurrent::Mutex watch_mu_;
  v8::Isolate* watched_ ABSL_GUARDED_BY(watch_mu_) = nullptr;  // the engine to interrupt
  uint64_t enforced_ ABSL_GUARDED_BY(watch_mu_) = 0;  // the run or call an end was last asked of
  int64_t enforced_at_ ABSL_GUARDED_BY(watch_mu_) = 0;  // and when
  uint64_t interrupted_ ABSL_GUARDED_BY(watch_mu_) = 0;  // the run or call Interrupt ends
  std::string interrupt_reason_ ABSL_GUARDED_BY(watch_mu_);
  std::set<std::string> labels_ ABSL_GUARDED_BY(watch_mu_);  // never shrinks
};

// Converts a script value into a native one (rules in jsvm/vm.h). Fails when
// a getter throws, when the value contains a cycle, when it nests deeper
// than 64 levels, or (with kValueTooLarge, before copying them) when its
// texts, keys and byte arrays take more than `max_bytes`.
inline constexpr const char* kValueTooLarge = "value too large to convert";
errors::Result<entity::Dynamic> ToNative(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                         v8::Local<v8::Value> value,
                                         size_t max_bytes = std::numeric_limits<size_t>::max());
// The walker, compiled in `context`, writing into `buffer` (of
// kWalkBufferSize bytes).
errors::Result<v8::Local<v8::Function>> NewWalker(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                  const WalkMarkers& markers, v8::Local<v8::ArrayBuffer> buffer);
// The walker is called as walker(fn, arg, value, strict): with a function,
// it calls fn(arg) with `this` undefined and takes the result as the value.
// It returns the value itself when that is not a plain array or object, else
// markers.done (the value is in `builder`, which the runtime's walk() must
// return meanwhile), markers.deep, markers.cyclic or (strict only)
// markers.holds_function. WalkedResult turns that outcome into the native
// value, with the rules and errors of ToNative; for plain arrays and objects
// several times faster than ToNative. With `refuse_functions` (the walker's
// strict), a function anywhere in the value, or the value itself a
// function, fails the conversion with an error IsNotEncodable recognises.
errors::Result<entity::Dynamic> WalkedResult(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                             const WalkMarkers& markers, WalkBuilder& builder,
                                             v8::Local<v8::Value> outcome, bool refuse_functions);
// Converts a native value into a script value. Empty, with a RangeError
// thrown, only when the memory for bytes is past the runtime's buffer budget.
v8::Local<v8::Value> ToScript(v8::Isolate* isolate, v8::Local<v8::Context> context,
                              const entity::Dynamic& value);
// The default textual form of a native value: text as is, numbers in
// shortest form (NaN, +Inf and -Inf for the non-finite ones), composite
// values as JSON, the absent value as "null".
std::string DefaultText(const entity::Dynamic& value);

// The default textual form of a script value, for error and log messages:
// DefaultText of its native value, except that undefined reads "undefined"
// (null, like the absent value, "null"), capped as CappedText. Fails as
// ToNative fails.
errors::Result<std::string> ValueText(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                      v8::Local<v8::Value> value);

// A script value's own text (String(value)); "" when that throws.
std::string ToUtf8(v8::Isolate* isolate, v8::Local<v8::Value> value);
// A string's text in UTF-8.
std::string StringText(v8::Isolate* isolate, v8::Local<v8::String> s);
// Builds a text for an error or a log line from pieces: at most `limit`
// bytes of them (whole characters, the first ones), then "… (N more bytes)"
// when N bytes were left out. A script string is read piecewise: a huge one
// is neither flattened nor copied whole. Thread-compatible.
class TextCap {
 public:
  explicit TextCap(size_t limit = kScriptTextLimit) : limit_(limit) {}
  void Append(std::string_view text);
  void Append(v8::Isolate* isolate, v8::Local<v8::String> s);
  // The value's default textual form (see ValueText); fails as ToNative.
  errors::Error AppendValue(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> value);
  std::string Text() &&;

 private:
  void put(uint32_t code_point);
  const size_t limit_;
  std::string out_;
  size_t left_ = 0;  // bytes left out
};
// One string, or one native text, capped by a TextCap.
std::string CappedText(v8::Isolate* isolate, v8::Local<v8::String> s);
std::string CapText(std::string_view text);
// ToUtf8, capped by a TextCap.
std::string ToCappedUtf8(v8::Isolate* isolate, v8::Local<v8::Value> value);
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
