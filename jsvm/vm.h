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
// ArrayBuffers kBytes, dates kText (ISO 8601), null/undefined (and
// functions) the absent value.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "sdk/entity/dynamic.h"
#include "sdk/errors/error.h"
#include "sdk/errors/result.h"

namespace jsvm {

namespace internal {
class Runtime;
}  // namespace internal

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
  // function, or an abort raised by a native function it called (a checksum
  // argument error), ends the call with an error; the runtime stays usable.
  // Each runtime's script heap is bounded (128 MB): a script that outgrows
  // it ends with "script ran out of memory (heap limit 128 MB)". If what its
  // globals keep still fills the heap afterwards, the runtime is unusable and
  // every later run and call fails with an error.
  errors::Result<entity::Dynamic> Call(const entity::Dynamic& arg) const;

 private:
  friend class internal::Runtime;
  struct Handle;
  explicit Callable(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// One script runtime. Globals that one run defines stay visible to later runs
// and calls. A runtime has no close operation: it is released when the last
// reference to it (the Vm or a Callable made from it) goes away. Each thread
// that ran script code in it keeps some engine state there between calls
// (which makes its later calls cheaper), so the engine's memory goes back
// once each such thread has also made a call into any runtime, or ended.
//
// Thread-safe: every operation takes the runtime's call lock itself and holds
// it across the run or call and the conversion of its result. Callers never
// need a lock of their own; a script that sleeps or loops holds up every
// other user of the same runtime until it returns.
class Vm {
 public:
  ~Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  // Runs `source` as global code (with an empty script name) and returns its
  // completion value. A failure reads "<exception> at <line>:<column>".
  errors::Result<entity::Dynamic> RunString(std::string_view source);

  // The value of global `name` converted to a native value (absent when the
  // global is missing).
  errors::Result<entity::Dynamic> Get(std::string_view name);

  // Reads global `name` and makes it callable. undefined or null (also a
  // missing global) yield no callable and no error; any other value that is
  // not a function fails.
  errors::Result<std::optional<std::shared_ptr<Callable>>> GetFunction(std::string_view name);

  // Table builds done so far by this runtime's checksum caches, per width
  // (16, 32 or 64); for tests and diagnostics.
  int CrcTableBuilds(int width) const;

 private:
  friend errors::Result<std::unique_ptr<Vm>> GetVm();
  explicit Vm(std::shared_ptr<internal::Runtime> runtime);
  std::shared_ptr<internal::Runtime> runtime_;
};

// Creates a new runtime. May be called from any thread; the first call in a
// process compiles the libraries (about 80 ms), later calls only deserialise.
// Failures are response errors with status 400: code 100040001 when `_state`
// cannot be set up, 100040002 when a library script fails.
errors::Result<std::unique_ptr<Vm>> GetVm();

}  // namespace jsvm

#endif  // JSVM_VM_H_
