#ifndef JSVM_VM_H_
#define JSVM_VM_H_

// Script runtimes for user parse scripts.
//
// GetVm hands out a ready-made runtime: a fresh script engine instance that
// already holds the library bundles (bcd, Buffer, lodash/_, cryptoJs/CryptoJS,
// moment, xmlJs, formulajsformulajs/formulajs, iconvLite/iconv), `require`,
// `console`, `_state`, `apilib`, `logger` and `crc`. The libraries are
// compiled once per process into a start-up snapshot; a new runtime only
// deserialises it.
//
// Native values cross the boundary as entity::Dynamic: script objects become
// kMap (own enumerable properties), arrays kList, integral numbers kInt,
// other numbers kFloat64, strings kText, booleans kFlag, typed arrays and
// ArrayBuffers kBytes, dates kText (ISO 8601), null/undefined and symbols
// the absent value. Functions read as absent too, except in the result of a
// Callable::Call, which they make fail (see there).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/entity/dynamic.h"
#include "sdk/errors/error.h"
#include "sdk/errors/result.h"

namespace jsvm {

namespace internal {
class Runtime;
}  // namespace internal

// Each runtime's script heap is bounded: a script that outgrows it ends with
// "script ran out of memory (heap limit 128 MB)". While the script unwinds,
// the engine may briefly take up to 1 GB more for a single object it was
// making. Built-ins that would otherwise fill or split past what the heap
// holds (Array.prototype.fill of more than 16 M elements, a split of a
// string of more than 134 M characters) fail at once with a RangeError.
inline constexpr size_t kHeapLimit = size_t{128} << 20;

// The memory behind a runtime's array buffers (Buffer, typed arrays,
// ArrayBuffer) lives outside the script heap and has its own budget per
// runtime: an allocation past it fails in the script with a RangeError
// ("Array buffer allocation failed") that the script can catch.
inline constexpr size_t kBufferBudget = size_t{256} << 20;
// What `_state` holds has a budget per runtime: 16 bytes for every value,
// entry and element, plus the bytes of its keys, texts and byte arrays. A
// store that would take it past the budget changes nothing and ends the
// run or call (past the script's try/catch) with "_state is full: storing
// '<key>' would take it past its budget of 16 MB".
inline constexpr size_t kStateBudget = size_t{16} << 20;

// Runtimes have no WebAssembly, whose memories would escape both budgets.

// Texts a script controls that become part of an error or a log line (a
// thrown value, console and logger output, a value named in an abort, a
// module id) keep at most their first 4 KiB, followed by "… (N more
// bytes)" saying how much of their UTF-8 was left out.
inline constexpr size_t kScriptTextLimit = size_t{4} << 10;

// Settings of a runtime.
struct Options {
  // How long one run, read or call may take. Past it the script is ended
  // (its try/catch and finally blocks do not run) and the run or call fails
  // with "script ran past its time limit (30s)"; the runtime then serves
  // the next one. apilib.SleepMill counts: a sleep longer than the time left
  // ends the call at once with the same error. Zero turns the limit off.
  // One watchdog thread per process keeps the limits of all runtimes.
  //
  // The script is ended at the next point where the engine checks for it.
  // The built-ins known to loop natively without such a point over a length
  // a script chooses (Array.prototype.indexOf, forEach, sort, ... on an
  // array-like of length 2^53-1) refuse receivers longer than 16 M elements
  // with a RangeError at once. Should a run or call still be running 10 s
  // after its end was asked for (by its limit, its deadline or Interrupt;
  // in a runtime with a limit, or after a run with a deadline), the engine
  // is stuck in native code where nothing reaches it: the
  // watchdog logs "script runtime stuck in native code: <what> still runs
  // 10s after it was told to end; ..." (what: the function and owner given
  // to GetFunction, or the run's owner) and ends the process with status 1,
  // for its service manager to start it again.
  std::chrono::milliseconds callTimeout{std::chrono::seconds(30)};

  // The folders `require` may load module files from, each with everything
  // below it (its node_modules included); relative ones start at the
  // working directory when the runtime is made. Module paths are taken as
  // real paths (symbolic links and ".." resolved): a module that lies
  // outside every folder fails its require ("Cannot load module '<id>': it
  // lies outside the module folders"), as does a module file of more than
  // 8 MB or a module id of more than 4096 characters. Empty: no module
  // files at all (the built-in `console` and `util` remain). The sources
  // read are kept for the process, up to 32 MB in all.
  std::vector<std::string> moduleFolders{"."};
};

// A script function made callable from native code. It stays bound to the
// function object it was made from, whatever a later script assigns to the
// global it was read from, and keeps its runtime alive.
//
// Thread-safe: a call takes the runtime's call lock for the whole call, the
// conversion of the argument and of the result included, so calls into one
// runtime from several threads run one after the other.
class Callable {
 public:
  ~Callable();
  Callable(const Callable&) = delete;
  Callable& operator=(const Callable&) = delete;

  // Calls the function with `this` undefined and `arg` converted to a script
  // value (kText becomes a script string). An exception thrown by the
  // function, an abort raised by a native function it called (a checksum
  // argument error), running out of heap (kHeapLimit) or past the time limit
  // (Options) ends the call with an error; the runtime stays usable (see Vm
  // for a runtime whose globals fill its heap).
  //
  // A result that is a function, or holds one anywhere (a property, an
  // element, at any depth), cannot be encoded: the call fails with an error
  // for which IsNotEncodable is true. (Symbols and undefined read as absent,
  // as in RunString and Vm::Get, where functions read as absent too.)
  errors::Result<entity::Dynamic> Call(const entity::Dynamic& arg) const;

 private:
  friend class internal::Runtime;
  struct Handle;
  explicit Callable(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// True when `error` is the failure of a Callable::Call whose result holds a
// function: a result that cannot be encoded (its text says so).
bool IsNotEncodable(const errors::Error& error);

// One script runtime. Globals that one run defines stay visible to later runs
// and calls. A runtime has no close operation: it is released when the last
// reference to it (the Vm or a Callable made from it) goes away. Each thread
// that ran script code in it keeps some engine state there between calls
// (which makes its later calls cheaper), so the engine's memory goes back
// once each such thread has also made a call into any runtime, or ended.
//
// When a script ran out of memory and what the runtime's globals keep still
// fills half its heap, the runtime replaces its engine at its next use and
// says so in the log (WARN): a fresh engine runs again the earlier runs that
// no limit ended (heap or time), in order, and the callables made before are
// bound again to what their globals hold after the same runs. `_state`
// carries over; other data the scripts kept in globals since is lost. (A
// runtime whose runs' sources exceed 16 MB in all cannot be replaced and
// fails every later run and call instead.)
//
// Thread-safe: every operation takes the runtime's call lock itself and holds
// it across the run or call and the conversion of its result. Callers never
// need a lock of their own; a script that sleeps or loops holds up every
// other user of the same runtime until it returns or reaches its time limit.
class Vm {
 public:
  ~Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  // Runs `source` as global code (with an empty script name) and returns its
  // completion value. A failure reads "<exception> at <line>:<column>".
  //
  // `owner` names the run in the FATAL line of a runtime stuck in native
  // code (see Options::callTimeout). With a `deadline` (steady clock), the
  // run ends at the earlier of its time limit and the deadline; ended by
  // the deadline, or with it passed before the run began (which it then
  // does not), it fails with "script run stopped: the start ran past its
  // time limit". A runtime without a time limit starts watching deadlines
  // at its first run with one, and fails that run when the system refuses
  // the watchdog thread.
  errors::Result<entity::Dynamic> RunString(
      std::string_view source, std::string_view owner = {},
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // The value of global `name` converted to a native value (absent when the
  // global is missing).
  errors::Result<entity::Dynamic> Get(std::string_view name);

  // Reads global `name` and makes it callable. undefined or null (also a
  // missing global) yield no callable and no error; any other value that is
  // not a function fails. `owner` (a route, a table, a device) names its
  // calls, with `name`, in the FATAL line of a runtime stuck in native code.
  errors::Result<std::optional<std::shared_ptr<Callable>>> GetFunction(std::string_view name,
                                                                      std::string_view owner = {});

  // Ends the run or call in progress on this runtime, if any, at once (at
  // the engine's next point where a script can end, as the time limit
  // does): it fails with error `reason`. A run or call that starts later is
  // not affected. Thread-safe; for a caller that no longer wants what the
  // run in progress builds (a newer start supersedes it).
  void Interrupt(std::string reason);

  // Table builds done so far by this runtime's checksum caches, per width
  // (16, 32 or 64); for tests and diagnostics.
  int CrcTableBuilds(int width) const;

  // Bytes the runtime's array buffers hold now (at most kBufferBudget), what
  // `_state` counts against its budget (at most kStateBudget), and how often
  // the runtime replaced its engine; for tests and diagnostics.
  size_t BufferBytes() const;
  size_t StateBytes() const;
  int Replacements() const;

 private:
  friend errors::Result<std::unique_ptr<Vm>> GetVm(const Options& options);
  explicit Vm(std::shared_ptr<internal::Runtime> runtime);
  std::shared_ptr<internal::Runtime> runtime_;
};

// Engines replaced so far by all runtimes of the process (a runtime
// replaces its engine when its globals filled the heap); for metrics.
uint64_t ReplacementsInProcess();

// Creates a new runtime. May be called from any thread; the first call in a
// process compiles the libraries (about 80 ms), later calls only deserialise.
// Failures are response errors with status 400: code 100040001 when `_state`
// cannot be set up, 100040002 when a library script fails; a runtime with a
// time limit also fails, with a plain error, when the system refuses the
// thread that keeps the limits (the next GetVm tries to start it again).
// Without options, the defaults of Options.
errors::Result<std::unique_ptr<Vm>> GetVm(const Options& options);
errors::Result<std::unique_ptr<Vm>> GetVm();

}  // namespace jsvm

#endif  // JSVM_VM_H_
