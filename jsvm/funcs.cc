// The globals every runtime starts with and the native functions behind them.

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "absl/base/thread_annotations.h"
#include "jsvm/internal/embedded.h"
#include "jsvm/internal/log_bridge.h"
#include "jsvm/internal/response.h"
#include "jsvm/internal/runtime.h"
#include "sdk/sync/mutex.h"

namespace jsvm::internal {

void AppendCrcReferences(std::vector<intptr_t>& refs);

namespace {

namespace fs = std::filesystem;

v8::Local<v8::String> str(v8::Isolate* isolate, std::string_view s) { return NewString(isolate, s); }

void throwError(v8::Isolate* isolate, std::string_view message) {
  isolate->ThrowException(v8::Exception::Error(str(isolate, message)));
}

std::string arg(const v8::FunctionCallbackInfo<v8::Value>& info, int i) {
  return i < info.Length() ? ToUtf8(info.GetIsolate(), info[i]) : std::string();
}

// An argument for a log line or an error text: capped (kScriptTextLimit).
std::string cappedArg(const v8::FunctionCallbackInfo<v8::Value>& info, int i) {
  return i < info.Length() ? ToCappedUtf8(info.GetIsolate(), info[i]) : std::string();
}

// --- console ------------------------------------------------------------------

// The level a console function hands over: 0 debug, 1 info, 2 warn, 3 error
// (the order of ScriptLevel), as the prelude numbers them.
ScriptLevel consoleLevel(const v8::FunctionCallbackInfo<v8::Value>& info) {
  int32_t n = info.Length() > 0 ? info[0]->Int32Value(info.GetIsolate()->GetCurrentContext()).FromMaybe(1) : 1;
  return static_cast<ScriptLevel>(std::clamp(n, 0, 3));
}

// console.*: whether a line of this level would be written (the prelude
// formats the arguments only then).
void consoleEnabled(const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(ScriptLogEnabled(consoleLevel(info)));
}

// console.log/info (INFO), debug (DEBUG), warn (WARN), error (ERROR): one
// record of the process log with the formatted text, like logger.*.
void writeConsole(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ScriptLevel level = consoleLevel(info);
  if (ScriptLogEnabled(level)) ScriptLog(level, cappedArg(info, 1));
}

// --- require ------------------------------------------------------------------

// Module ids, module files and the sources kept are bounded: a module id of
// 2^29 characters or a file of 700 MB once ended the process, and files read
// were kept for good.
constexpr int kModuleIdLimit = 4096;                     // characters
constexpr size_t kModuleFileLimit = size_t{8} << 20;     // bytes of one file
constexpr size_t kModuleCacheBudget = size_t{32} << 20;  // bytes kept in all

// The source cache of the module registry: resolved file name to text,
// shared by every runtime of the process. Sources are read once and kept
// while they fit kModuleCacheBudget; past it a source is read at each load.
// Thread-safe.
class SourceCache {
 public:
  static SourceCache& Get() {
    static SourceCache* cache = new SourceCache();
    return *cache;
  }

  // Errors name the file, never its contents.
  size_t KeptBytes() ABSL_LOCKS_EXCLUDED(mu_) {
    concurrent::MutexLock lock(&mu_);
    return bytes_;
  }

  errors::Result<std::shared_ptr<const std::string>> Load(const std::string& filename) ABSL_LOCKS_EXCLUDED(mu_) {
    {
      concurrent::MutexLock lock(&mu_);
      auto it = sources_.find(filename);
      if (it != sources_.end()) return it->second;
    }
    std::error_code ec;
    const uintmax_t size = fs::file_size(filename, ec);
    std::ifstream in(filename, std::ios::binary);
    if (ec || !in) return errors::Errorf("Cannot read module '{}'", CapText(filename));
    if (size > kModuleFileLimit) return tooLarge(filename);
    // At most one byte past the limit, whatever the size said.
    std::string text(kModuleFileLimit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return errors::Errorf("Cannot read module '{}'", CapText(filename));
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > kModuleFileLimit) return tooLarge(filename);
    text.shrink_to_fit();
    auto source = std::make_shared<const std::string>(std::move(text));
    concurrent::MutexLock lock(&mu_);
    if (bytes_ + source->size() > kModuleCacheBudget) return source;
    auto [it, added] = sources_.try_emplace(filename, std::move(source));
    if (added) bytes_ += it->second->size();
    return it->second;
  }

 private:
  static errors::Error tooLarge(const std::string& filename) {
    return errors::Errorf("Cannot load module '{}': larger than 8 MB", CapText(filename));
  }

  concurrent::Mutex mu_;
  std::map<std::string, std::shared_ptr<const std::string>> sources_ ABSL_GUARDED_BY(mu_);
  size_t bytes_ ABSL_GUARDED_BY(mu_) = 0;
};

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The real path of `p`: symbolic links, "." and ".." resolved as far as the
// path exists.
fs::path realPath(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : real;
}

// Whether the real path `p` lies inside one of `folders` (real paths).
bool within(const fs::path& p, const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    auto [in_folder, in_path] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
    if (in_folder == folder.end()) return true;
  }
  return false;
}

// Looks for module files under the module folders only: every path is
// tried only once its real path is known to lie inside one of them, and a
// file found there whose real path lies outside (through a link) fails.
class Resolver {
 public:
  explicit Resolver(const std::vector<fs::path>& folders) : folders_(folders) {}

  // Node's resolution: paths against `dir`, bare names through the
  // node_modules folders of `dir` and its ancestors. The real path of the
  // file, none when there is no such module, or an error when the module
  // lies outside the folders.
  errors::Result<std::optional<fs::path>> Resolve(const std::string& id, const fs::path& dir) {
    bool is_path = id.starts_with("/") || id.starts_with("./") || id.starts_with("../") || id == "." || id == "..";
    if (is_path) {
      fs::path base = realPath(id.starts_with("/") ? fs::path(id) : dir / id);
      if (!within(base, folders_)) return outside(id);
      return found(id, asFileOrDirectory(base));
    }
    for (fs::path d = dir;; d = d.parent_path()) {
      if (d.filename() != "node_modules") {
        fs::path base = realPath(d / "node_modules" / id);
        if (within(base, folders_)) {
          if (std::optional<fs::path> f = asFileOrDirectory(base)) return found(id, f);
        }
      }
      if (d == d.parent_path() || d.empty()) break;
    }
    return std::optional<fs::path>();
  }

 private:
  static errors::Error outside(const std::string& id) {
    return errors::Errorf("Cannot load module '{}': it lies outside the module folders", CapText(id));
  }

  errors::Result<std::optional<fs::path>> found(const std::string& id, std::optional<fs::path> file) {
    if (!file) return file;
    fs::path real = realPath(*file);
    if (!within(real, folders_)) return outside(id);
    return std::optional<fs::path>(std::move(real));
  }

  std::optional<fs::path> asFileOrDirectory(const fs::path& p) {
    if (auto f = asFile(p)) return f;
    return asDirectory(p);
  }

  std::optional<fs::path> asFile(const fs::path& p) {
    if (isFile(p)) return p;
    for (const char* ext : {".js", ".json"}) {
      fs::path q = p;
      q += ext;
      if (isFile(q)) return q;
    }
    return std::nullopt;
  }

  std::optional<fs::path> asIndex(const fs::path& p) {
    for (const char* index : {"index.js", "index.json"}) {
      if (isFile(p / index)) return p / index;
    }
    return std::nullopt;
  }

  std::optional<fs::path> asDirectory(const fs::path& p) {
    fs::path manifest = p / "package.json";
    std::error_code ec;
    if (isFile(manifest) && fs::file_size(manifest, ec) <= kModuleFileLimit && !ec &&
        within(realPath(manifest), folders_)) {
      std::ifstream in(manifest);
      nlohmann::json json = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
      if (json.is_object() && json.contains("main") && json["main"].is_string()) {
        fs::path main = realPath(p / json["main"].get<std::string>());
        if (within(main, folders_)) {
          if (auto f = asFile(main)) return f;
          if (auto f = asIndex(main)) return f;
        }
      }
    }
    return asIndex(p);
  }

  const std::vector<fs::path>& folders_;
};

void nativeResolve(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  Runtime* rt = Runtime::From(isolate);
  rt->AssertCallLockHeld();
  // Measured before it is read: a huge id is never copied.
  if (info.Length() > 0 && info[0]->IsString() && info[0].As<v8::String>()->Length() > kModuleIdLimit) {
    throwError(isolate, fmt::format("Cannot load module: its id of {} characters is longer than {}",
                                    info[0].As<v8::String>()->Length(), kModuleIdLimit));
    return;
  }
  std::string id = arg(info, 0);
  errors::Result<std::optional<fs::path>> found = Resolver(rt->ModuleFolders()).Resolve(id, fs::path(arg(info, 1)));
  if (!found.ok()) {
    throwError(isolate, found.error().message());
    return;
  }
  if (!found->has_value()) {
    throwError(isolate, fmt::format("Cannot find module '{}'", CapText(id)));
    return;
  }
  info.GetReturnValue().Set(str(isolate, (*found)->string()));
}

void nativeSource(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  auto source = SourceCache::Get().Load(arg(info, 0));
  if (!source.ok()) {
    throwError(isolate, source.error().message());
    return;
  }
  info.GetReturnValue().Set(str(isolate, **source));
}

// Compiles a module file into a function of (exports, require, module,
// __filename, __dirname). A syntax error names the file and the place, not
// the engine's description, which may quote the file.
void nativeCompile(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  std::string filename = arg(info, 0);
  auto text = SourceCache::Get().Load(filename);
  if (!text.ok()) {
    throwError(isolate, text.error().message());
    return;
  }
  v8::ScriptOrigin origin(isolate, str(isolate, filename));
  v8::ScriptCompiler::Source source(str(isolate, **text), origin);
  v8::Local<v8::String> params[] = {str(isolate, "exports"), str(isolate, "require"), str(isolate, "module"),
                                    str(isolate, "__filename"), str(isolate, "__dirname")};
  int line = 0;
  int column = 0;
  {
    // Catches the engine's syntax error; ours is thrown once it is gone.
    v8::TryCatch try_catch(isolate);
    v8::Local<v8::Function> fn;
    if (v8::ScriptCompiler::CompileFunction(context, &source, 5, params, 0, nullptr).ToLocal(&fn)) {
      info.GetReturnValue().Set(fn);
      return;
    }
    if (try_catch.HasTerminated() || !try_catch.CanContinue()) return;
    if (v8::Local<v8::Message> message = try_catch.Message(); !message.IsEmpty()) {
      line = message->GetLineNumber(context).FromMaybe(0);
      column = message->GetStartColumn(context).FromMaybe(0) + 1;
    }
  }
  isolate->ThrowException(v8::Exception::SyntaxError(str(
      isolate, fmt::format("module '{}' does not compile (line {}, column {})", CapText(filename), line, column))));
}

void nativeCwd(const v8::FunctionCallbackInfo<v8::Value>& info) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  info.GetReturnValue().Set(str(info.GetIsolate(), ec ? "/" : cwd.string()));
}

void nativeDirname(const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(str(info.GetIsolate(), fs::path(arg(info, 0)).parent_path().string()));
}

// What kind of object the prelude's console formatting has at hand, read
// from the engine's own type tags: a script cannot change them, where
// `instanceof` would ask the constructor's Symbol.hasInstance.
void nativeKind(const v8::FunctionCallbackInfo<v8::Value>& info) {
  const char* kind = "";
  if (info.Length() > 0) {
    v8::Local<v8::Value> v = info[0];
    kind = v->IsDate() ? "date" : v->IsNativeError() ? "error" : v->IsRegExp() ? "regexp" : v->IsTypedArray() ? "typedarray" : "";
  }
  info.GetReturnValue().Set(str(info.GetIsolate(), kind));
}

// A regular expression as a literal (/source/flags), from its own slots
// rather than its replaceable `source` and `flags` getters.
void nativeRegexpText(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  if (info.Length() < 1 || !info[0]->IsRegExp()) return;
  auto regexp = info[0].As<v8::RegExp>();
  const v8::RegExp::Flags flags = regexp->GetFlags();
  std::string text = "/" + StringText(isolate, regexp->GetSource()) + "/";
  const std::pair<v8::RegExp::Flags, char> kFlags[] = {
      {v8::RegExp::kHasIndices, 'd'}, {v8::RegExp::kGlobal, 'g'}, {v8::RegExp::kIgnoreCase, 'i'},
      {v8::RegExp::kMultiline, 'm'},  {v8::RegExp::kDotAll, 's'}, {v8::RegExp::kUnicode, 'u'},
      {v8::RegExp::kSticky, 'y'}};
  for (const auto& [flag, letter] : kFlags) {
    if ((flags & flag) != 0) text.push_back(letter);
  }
  info.GetReturnValue().Set(str(isolate, text));
}

// --- _state -------------------------------------------------------------------

// `_state` is backed by the runtime's native map: a stored value is
// converted at once, and reading converts it back.
void stateGet(v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  Runtime* rt = Runtime::From(isolate);
  rt->AssertCallLockHeld();
  const auto& state = rt->state();
  auto it = state.find(ToUtf8(isolate, name));
  if (it == state.end()) return;
  info.GetReturnValue().Set(ToScript(isolate, isolate->GetCurrentContext(), it->second));
}

// A store past the budget (kStateBudget) ends the run or call: a script
// must not go on as if its state were kept.
void stateSet(v8::Local<v8::Name> name, v8::Local<v8::Value> value, const v8::PropertyCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  Runtime* rt = Runtime::From(isolate);
  rt->AssertCallLockHeld();
  std::string key = ToUtf8(isolate, name);
  auto native = ToNative(isolate, isolate->GetCurrentContext(), value, kStateBudget);
  if (!native.ok()) {
    if (isolate->IsExecutionTerminating()) return;
    if (native.error().message() == kValueTooLarge) {
      rt->Abort(rt->StateFull(key).message());
    } else {
      throwError(isolate, native.error().message());
    }
    return;
  }
  if (errors::Error error = rt->SetState(std::move(key), std::move(native).value()); !error.ok()) {
    rt->Abort(error.message());
    return;
  }
  info.GetReturnValue().Set(value);
}

void stateQuery(v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Integer>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  Runtime* rt = Runtime::From(isolate);
  rt->AssertCallLockHeld();
  const auto& state = rt->state();
  if (state.count(ToUtf8(isolate, name)) != 0) info.GetReturnValue().Set(static_cast<int32_t>(v8::None));
}

void stateDelete(v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Boolean>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  Runtime* rt = Runtime::From(isolate);
  rt->AssertCallLockHeld();
  if (rt->EraseState(ToUtf8(isolate, name))) info.GetReturnValue().Set(true);
}

void stateKeys(const v8::PropertyCallbackInfo<v8::Array>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  Runtime* rt = Runtime::From(isolate);
  rt->AssertCallLockHeld();
  const auto& state = rt->state();
  auto keys = v8::Array::New(isolate, static_cast<int>(state.size()));
  uint32_t i = 0;
  for (const auto& entry : state) keys->Set(context, i++, str(isolate, entry.first)).FromMaybe(false);
  info.GetReturnValue().Set(keys);
}

// --- crypto, apilib, logger ---------------------------------------------------

// crypto.getRandomValues(typedArray): fills it from the operating system's
// random source (at most 65536 bytes, as in browsers) and returns it.
void randomValues(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  if (info.Length() < 1 || !info[0]->IsArrayBufferView() || info[0]->IsDataView()) {
    isolate->ThrowException(v8::Exception::TypeError(str(isolate, "getRandomValues needs an integer typed array")));
    return;
  }
  auto view = info[0].As<v8::ArrayBufferView>();
  size_t length = view->ByteLength();
  if (length > 65536) {
    throwError(isolate, "getRandomValues: at most 65536 bytes at a time");
    return;
  }
  auto store = view->Buffer()->GetBackingStore();
  auto* data = static_cast<uint8_t*>(store->Data()) + view->ByteOffset();
  for (size_t done = 0; done < length;) {
    ssize_t n = getrandom(data + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwError(isolate, "getRandomValues: no random source");
      return;
    }
    done += static_cast<size_t>(n);
  }
  info.GetReturnValue().Set(info[0]);
}

// apilib.SleepMill(ms): blocks the calling thread (and with it the runtime).
// A sleep longer than the time the run or call has left would only end at
// its time limit: it ends the run or call at once instead, with the same
// error, and frees the runtime sooner.
void sleepMill(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  int64_t ms = 0;
  if (info.Length() > 0) ms = info[0]->IntegerValue(isolate->GetCurrentContext()).FromMaybe(0);
  if (ms <= 0) return;
  Runtime* rt = Runtime::From(isolate);
  rt->AssertCallLockHeld();
  if (std::optional<std::chrono::nanoseconds> left = rt->TimeLeft();
      left && ms > std::chrono::duration_cast<std::chrono::milliseconds>(*left).count()) {
    rt->TimeLimitReached();
    return;
  }
  // A century is as good as for ever and keeps the nanoseconds in range.
  rt->Sleep(std::chrono::milliseconds(std::min<int64_t>(ms, int64_t{100} * 365 * 24 * 3600 * 1000)));
}

// --- guarded built-ins --------------------------------------------------------
//
// A few built-ins of the engine run native loops that never give a script
// the chance to end, or end the process on sizes they do not check. Each is
// replaced by a native function that keeps the engine's own for everything
// else (its data: the engine's function and, for fill, a strict store
// function). Errors they throw point at the script's call. They are put
// into each runtime's context once it is made from the snapshot: built-in
// prototypes changed inside the snapshot made it a sixth larger and every
// runtime 2.7 ms slower to make. Called with this
// undefined or null, a native function gets the global object instead; the
// guards take that for undefined, as the engine's own functions would see
// it, and throw the engine's TypeError.

// Array.prototype.fill. The engine fills a sparse array (one whose length
// was set far past its elements) or an array-like object element after
// element in a native loop: filling 5e7 grew the heap by gigabytes, past what
// the heap guard lends, and the engine ended the process. Arrays of up to
// kEngineFillLength elements keep the engine's fill, which is fast and
// bounded. Every other receiver is filled here by the standard's steps, each
// argument read once: a fill of more elements than the heap can hold
// (kMostFilled, 8 bytes each) fails at once with a RangeError, and each
// element is stored by a call of the store function, where the script can
// end when it runs out of heap or time.
constexpr uint32_t kEngineFillLength = uint32_t{1} << 20;
constexpr double kMostFilled = static_cast<double>(kHeapLimit / 8);
constexpr const char* kStoreSource = "(function (o, k, v) { 'use strict'; o[k] = v; })";

// String.prototype.split. The engine ends the process ("invalid size")
// when the pieces of a string outnumber the longest array it can make
// (kLongestArray elements, 1 GB of pointers); only a string that long can
// have that many, and such a string is larger than the heap.
constexpr int kLongestArray = ((1 << 30) - 16) / 8;

// ToIntegerOrInfinity; false with an exception pending.
bool integerOf(v8::Local<v8::Context> context, v8::Local<v8::Value> value, double* out) {
  double d = 0;
  if (!value->NumberValue(context).To(&d)) return false;
  *out = std::isnan(d) ? 0 : std::trunc(d);
  return true;
}

// A relative index against `length`, as fill takes start and end.
double clampIndex(double relative, double length) {
  return relative < 0 ? std::max(length + relative, 0.0) : std::min(relative, length);
}

// The guarded function's receiver; empty, with the engine's TypeError
// thrown, when it was undefined or null.
v8::Local<v8::Object> receiverOf(const v8::FunctionCallbackInfo<v8::Value>& info, const char* name) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  if (info.This()->StrictEquals(context->Global())) {
    isolate->ThrowException(
        v8::Exception::TypeError(str(isolate, fmt::format("{} called on null or undefined", name))));
    return {};
  }
  return info.This();
}

// Calls `engine` with `self` and the arguments of `info` (at most `most`).
void callEngine(const v8::FunctionCallbackInfo<v8::Value>& info, v8::Local<v8::Value> engine,
                v8::Local<v8::Value> self, int most) {
  v8::Local<v8::Context> context = info.GetIsolate()->GetCurrentContext();
  v8::Local<v8::Value> args[3];
  const int argc = std::min({info.Length(), most, 3});
  for (int i = 0; i < argc; ++i) args[i] = info[i];
  v8::Local<v8::Value> result;
  if (engine.As<v8::Function>()->Call(context, self, argc, args).ToLocal(&result)) info.GetReturnValue().Set(result);
}

void guardedFill(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Array> data = info.Data().As<v8::Array>();
  v8::Local<v8::Value> engine_fill, store;
  if (!data->Get(context, 0).ToLocal(&engine_fill) || !data->Get(context, 1).ToLocal(&store)) return;
  v8::Local<v8::Object> self = receiverOf(info, "Array.prototype.fill");
  if (self.IsEmpty()) return;
  if (self->IsArray() && self.As<v8::Array>()->Length() <= kEngineFillLength) {
    callEngine(info, engine_fill, self, 3);
    return;
  }
  v8::Local<v8::Value> undefined = v8::Undefined(isolate);
  v8::Local<v8::Value> value = info.Length() > 0 ? info[0] : undefined;
  v8::Local<v8::Value> length_value;
  double length = 0, start = 0, end = 0;
  if (!self->Get(context, str(isolate, "length")).ToLocal(&length_value) ||
      !integerOf(context, length_value, &length)) {
    return;
  }
  length = std::clamp(length, 0.0, 9007199254740991.0);  // ToLength
  if (!integerOf(context, info.Length() > 1 ? info[1] : undefined, &start)) return;
  end = length;
  if (info.Length() > 2 && !info[2]->IsUndefined() && !integerOf(context, info[2], &end)) return;
  const double first = clampIndex(start, length);
  const double last = clampIndex(end, length);
  if (last - first > kMostFilled) {
    isolate->ThrowException(v8::Exception::RangeError(str(
        isolate, fmt::format("Array.prototype.fill of {} elements exceeds the script heap (128 MB)", last - first))));
    return;
  }
  for (double k = first; k < last; ++k) {
    v8::Local<v8::Value> args[] = {self, v8::Number::New(isolate, k), value};
    if (store.As<v8::Function>()->Call(context, undefined, 3, args).IsEmpty()) return;
  }
  info.GetReturnValue().Set(self);
}

void guardedSplit(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Object> self = receiverOf(info, "String.prototype.split");
  if (self.IsEmpty()) return;
  v8::Local<v8::Value> receiver = self;
  // A string receiver arrives wrapped; the engine's split gets it as it was.
  if (self->IsStringObject()) {
    v8::Local<v8::String> text = self.As<v8::StringObject>()->ValueOf();
    if (text->Length() > kLongestArray) {
      isolate->ThrowException(v8::Exception::RangeError(str(
          isolate,
          fmt::format("String.prototype.split of {} characters exceeds the script heap (128 MB)", text->Length()))));
      return;
    }
    receiver = text;
  }
  callEngine(info, info.Data(), receiver, 2);
}

// Replaces the method `name` of `holder` (shown as `owner` in errors) by
// `callback`, with `data` built from the engine's method.
errors::Error guardOn(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> holder,
                      std::string_view owner, const char* name, int length, v8::FunctionCallback callback,
                      const std::function<v8::Local<v8::Value>(v8::Local<v8::Value>)>& data) {
  v8::TryCatch try_catch(isolate);
  v8::Local<v8::Value> engine;
  v8::Local<v8::Function> guarded;
  if (!holder->IsObject() || !holder.As<v8::Object>()->Get(context, str(isolate, name)).ToLocal(&engine) ||
      !engine->IsFunction()) {
    return errors::Errorf("guarding {}.{} failed", owner, name);
  }
  v8::Local<v8::Value> guard_data = data(engine);
  if (guard_data.IsEmpty() ||
      !v8::Function::New(context, callback, guard_data, length, v8::ConstructorBehavior::kThrow).ToLocal(&guarded)) {
    return errors::Errorf("guarding {}.{} failed", owner, name);
  }
  guarded->SetName(str(isolate, name));
  if (!holder.As<v8::Object>()->DefineOwnProperty(context, str(isolate, name), guarded, v8::DontEnum).FromMaybe(false)) {
    return errors::Errorf("guarding {}.{} failed", owner, name);
  }
  return errors::Error();
}

// The prototype of the global constructor `owner`; empty when missing.
v8::Local<v8::Value> prototypeOf(v8::Isolate* isolate, v8::Local<v8::Context> context, const char* owner) {
  v8::TryCatch try_catch(isolate);
  v8::Local<v8::Value> constructor, proto;
  if (!context->Global()->Get(context, str(isolate, owner)).ToLocal(&constructor) || !constructor->IsObject() ||
      !constructor.As<v8::Object>()->Get(context, str(isolate, "prototype")).ToLocal(&proto)) {
    return v8::Undefined(isolate);
  }
  return proto;
}

// Replaces the method `name` of the global `owner`'s prototype.
errors::Error guardMethod(v8::Isolate* isolate, v8::Local<v8::Context> context, const char* owner, const char* name,
                          int length, v8::FunctionCallback callback,
                          const std::function<v8::Local<v8::Value>(v8::Local<v8::Value>)>& data) {
  return guardOn(isolate, context, prototypeOf(isolate, context, owner), fmt::format("{}.prototype", owner), name,
                 length, callback, data);
}

// --- built-ins that loop over a length the script chooses ---------------------
//
// Many of the engine's array built-ins work on any object with a `length`
// and loop over every index below it in native code, without a point where
// the script can end: Array.prototype.indexOf.call({length: 2 ** 53 - 1}, 1)
// runs for years, at about 11 ns an index, and sort on such an object ends
// the process. Those built-ins (found by trying each on such receivers,
// listed in kGuardSource) are replaced by guards that find the length the
// engine will read, without running script code, and refuse at once with a
// RangeError a receiver longer than any array the heap can hold
// (kMostElements, 8 bytes each), before calling the engine's own.
//
// The length is a data property somewhere on the receiver's prototype
// chain (an array's, an arguments object's, a plain object's), or the
// engine's own length accessor of typed arrays. A length that comes from
// another getter, or through a proxy, would be read again by the engine
// and could then be anything: such receivers are refused with a TypeError.
// What the libraries bundled into the snapshot took of Array.prototype
// before these guards exist stays unguarded; a call stuck in one of those
// ends the process (see Runtime::Watch).
constexpr double kMostElements = static_cast<double>(kHeapLimit / 8);
// A typed array's join builds its text in native code, at about 300 ns an
// element, and ran out of heap only after seconds: it takes at most this
// many elements.
constexpr double kMostJoined = double{1 << 20};

enum class Found { kData, kExotic, kFailed };

// Looks `key` up along `object`'s prototype chain without running script
// code: kData with the data property's value (empty when there is none), or
// kExotic when a proxy comes first or the property is an accessor (its
// getter in *getter); kFailed with an exception pending.
Found findData(v8::Local<v8::Context> context, v8::Local<v8::Object> object, v8::Local<v8::Name> key,
               v8::Local<v8::Value>* value, v8::Local<v8::Value>* getter) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Value> holder = object;
  while (holder->IsObject()) {
    auto o = holder.As<v8::Object>();
    if (o->IsProxy()) return Found::kExotic;
    v8::Local<v8::Value> descriptor;
    if (!o->GetOwnPropertyDescriptor(context, key).ToLocal(&descriptor)) return Found::kFailed;
    if (descriptor->IsObject()) {
      // The engine's own descriptor object: own data properties only.
      auto d = descriptor.As<v8::Object>();
      v8::Local<v8::String> get = str(isolate, "get");
      if (d->HasOwnProperty(context, get).FromMaybe(false)) {
        if (!d->Get(context, get).ToLocal(getter)) return Found::kFailed;
        return Found::kExotic;
      }
      if (!d->Get(context, str(isolate, "value")).ToLocal(value)) return Found::kFailed;
      return Found::kData;
    }
    holder = o->GetPrototype();
  }
  return Found::kData;
}

// The length the engine's array built-ins read from `self` (ToLength of
// its `length`), found without running script code; kExotic when that
// cannot be known (see above).
Found lengthOf(v8::Local<v8::Context> context, v8::Local<v8::Object> self, v8::Local<v8::Value> typed_length,
               double* out) {
  if (self->IsArray()) {
    *out = self.As<v8::Array>()->Length();
    return Found::kData;
  }
  v8::Local<v8::Value> value, getter;
  const Found found = findData(context, self, str(context->GetIsolate(), "length"), &value, &getter);
  if (found == Found::kExotic && self->IsTypedArray() && !getter.IsEmpty() && getter->StrictEquals(typed_length)) {
    *out = static_cast<double>(self.As<v8::TypedArray>()->Length());
    return Found::kData;
  }
  if (found != Found::kData) return found;
  if (value.IsEmpty() || !value->IsObject()) {
    // A primitive converts without running script code; symbols and
    // BigInts are left to the engine, which throws its TypeError.
    double d = 0;
    if (!value.IsEmpty() && !value->IsSymbol() && !value->IsBigInt()) d = value->NumberValue(context).FromMaybe(0);
    *out = std::isnan(d) ? 0 : std::clamp(std::trunc(d), 0.0, 9007199254740991.0);
    return Found::kData;
  }
  return Found::kExotic;
}

// What a guard checks (see kGuardSource).
enum GuardKind : int32_t {
  kReceiver = 0,         // the receiver's length
  kSpreadArguments = 1,  // and those of the arguments concat spreads
  kArrayLike = 2,        // Array.from: its first argument when read as an array-like
  kTypedJoin = 3,        // a typed array's length, against kMostJoined
};

void throwTooLong(v8::Isolate* isolate, v8::Local<v8::Value> name, double length) {
  isolate->ThrowException(v8::Exception::RangeError(str(
      isolate, fmt::format("{} of {} elements exceeds the script heap (128 MB)", ToUtf8(isolate, name), length))));
}

void throwExotic(v8::Isolate* isolate, v8::Local<v8::Value> name) {
  isolate->ThrowException(v8::Exception::TypeError(
      str(isolate, fmt::format("{} does not take an object whose length comes from a getter or a proxy",
                               ToUtf8(isolate, name)))));
}

// Whether `value` may go to `name` as an array-like (see above); false with
// an exception pending.
bool checkLength(v8::Local<v8::Context> context, v8::Local<v8::Object> value, v8::Local<v8::Value> name,
                 v8::Local<v8::Value> typed_length) {
  v8::Isolate* isolate = context->GetIsolate();
  double length = 0;
  switch (lengthOf(context, value, typed_length, &length)) {
    case Found::kFailed: return false;
    case Found::kExotic: throwExotic(isolate, name); return false;
    case Found::kData: break;
  }
  if (length > kMostElements) {
    throwTooLong(isolate, name, length);
    return false;
  }
  return true;
}

// The guards' native check, jsvmCheckLength(value, name, typedLength, kind,
// args): returns nothing when the engine's function may run, throws the
// RangeError or TypeError otherwise (see kGuardSource).
void checkGuarded(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Value> value = info[0];
  v8::Local<v8::Value> name = info[1];
  v8::Local<v8::Value> typed_length = info[2];
  const int32_t kind = info[3]->IsInt32() ? info[3].As<v8::Int32>()->Value() : kReceiver;
  // An array within the bound: the usual case, decided at once.
  if (kind == kReceiver && value->IsArray() && value.As<v8::Array>()->Length() <= kMostElements) return;
  if (kind == kArrayLike) {
    // Array.from(items): the engine loops over an array-like only when
    // items has no iterator; iterating calls `next`, where a script can end.
    if (!value->IsObject()) return;
    auto items = value.As<v8::Object>();
    v8::Local<v8::Value> iterator, getter;
    switch (findData(context, items, v8::Symbol::GetIterator(isolate), &iterator, &getter)) {
      case Found::kFailed: return;
      case Found::kExotic: throwExotic(isolate, name); return;
      case Found::kData: break;
    }
    if (iterator.IsEmpty() || iterator->IsNullOrUndefined()) checkLength(context, items, name, typed_length);
    return;
  }
  if (kind == kTypedJoin) {
    if (value->IsTypedArray() && static_cast<double>(value.As<v8::TypedArray>()->Length()) > kMostJoined) {
      throwTooLong(isolate, name, static_cast<double>(value.As<v8::TypedArray>()->Length()));
    }
    return;
  }
  if (value->IsNullOrUndefined()) {
    isolate->ThrowException(v8::Exception::TypeError(
        str(isolate, fmt::format("{} called on null or undefined", ToUtf8(isolate, name)))));
    return;
  }
  // A primitive's length is its own: a string's, no larger than the heap,
  // or none.
  if (value->IsObject() && !checkLength(context, value.As<v8::Object>(), name, typed_length)) return;
  if (kind != kSpreadArguments || info.Length() < 5 || !info[4]->IsObject()) return;
  // concat spreads an argument that is an array or says it is spreadable.
  auto args = info[4].As<v8::Object>();
  v8::Local<v8::Value> count_value;
  if (!args->Get(context, str(isolate, "length")).ToLocal(&count_value)) return;
  const uint32_t count = count_value->IsUint32() ? count_value.As<v8::Uint32>()->Value() : 0;
  v8::Local<v8::Symbol> spreadable = v8::Symbol::GetIsConcatSpreadable(isolate);
  for (uint32_t i = 0; i < count; ++i) {
    v8::Local<v8::Value> arg;
    if (!args->Get(context, i).ToLocal(&arg)) return;
    if (!arg->IsObject()) continue;
    auto item = arg.As<v8::Object>();
    if (!item->IsArray()) {
      v8::Local<v8::Value> flag, getter;
      switch (findData(context, item, spreadable, &flag, &getter)) {
        case Found::kFailed: return;
        case Found::kExotic: throwExotic(isolate, name); return;
        case Found::kData: break;
      }
      if (flag.IsEmpty() || !flag->BooleanValue(isolate)) continue;
    }
    if (!checkLength(context, item, name, typed_length)) return;
  }
}

// The guards themselves are script functions that call the native check
// and then the engine's function, through Reflect.apply taken before any
// user script runs. They come from an engine extension: frames of an
// extension's code are left out of error positions and stack traces, so an
// error the check or the engine's function throws points at the script's
// own call, as when the script calls the engine's function itself. A
// guarded call costs one native call of some tens of nanoseconds, where a
// native guard that called the engine's function back from native code cost
// half a microsecond. The extension runs in each runtime's new context,
// defines no global, and gives each guard its engine function's name and
// length.
constexpr const char* kGuardSource = R"JS((function () {
  'use strict';
  native function jsvmCheckLength();
  var apply = Reflect.apply;
  var defineProperty = Object.defineProperty;
  var typedProto = Object.getPrototypeOf(Uint8Array.prototype);
  var typedLength = Object.getOwnPropertyDescriptor(typedProto, 'length').get;
  // kind: 0 the receiver, 1 it and what concat spreads, 2 Array.from's
  // array-like, 3 a typed array's join (see GuardKind).
  function install(holder, owner, name, kind) {
    var engine = holder[name];
    var label = owner + '.' + name;
    var made;
    if (kind === 1) {
      made = {[name]() { jsvmCheckLength(this, label, typedLength, kind, arguments); return apply(engine, this, arguments); }};
    } else if (kind === 2) {
      made = {[name]() { jsvmCheckLength(arguments[0], label, typedLength, kind); return apply(engine, this, arguments); }};
    } else {
      made = {[name]() { jsvmCheckLength(this, label, typedLength, kind); return apply(engine, this, arguments); }};
    }
    var guarded = made[name];
    defineProperty(guarded, 'length', {value: engine.length});
    defineProperty(holder, name, {value: guarded, writable: true, enumerable: false, configurable: true});
  }
  var loops = ['indexOf', 'lastIndexOf', 'includes', 'forEach', 'map', 'filter', 'some', 'every', 'reduce',
               'reduceRight', 'join', 'toLocaleString', 'reverse', 'slice', 'splice', 'copyWithin', 'sort', 'flat',
               'flatMap', 'shift', 'unshift'];
  for (var i = 0; i < loops.length; i++) install(Array.prototype, 'Array.prototype', loops[i], 0);
  install(Array.prototype, 'Array.prototype', 'concat', 1);
  install(Array, 'Array', 'from', 2);
  install(typedProto, 'TypedArray.prototype', 'join', 3);
  install(typedProto, 'TypedArray.prototype', 'toLocaleString', 3);
})();
)JS";

class GuardExtension final : public v8::Extension {
 public:
  GuardExtension() : v8::Extension(kGuardExtensionName, kGuardSource) {}
  v8::Local<v8::FunctionTemplate> GetNativeFunctionTemplate(v8::Isolate* isolate,
                                                            v8::Local<v8::String> /*name*/) override {
    return v8::FunctionTemplate::New(isolate, checkGuarded);
  }
};

}  // namespace

size_t KeptModuleSourceBytes() { return SourceCache::Get().KeptBytes(); }

void RegisterGuardExtension() { v8::RegisterExtension(std::make_unique<GuardExtension>()); }

errors::Error GuardBuiltins(v8::Isolate* isolate, v8::Local<v8::Context> context) {
  auto with_store = [&](v8::Local<v8::Value> engine) -> v8::Local<v8::Value> {
    v8::Local<v8::Script> script;
    v8::Local<v8::Value> store;
    if (!v8::Script::Compile(context, str(isolate, kStoreSource)).ToLocal(&script) ||
        !script->Run(context).ToLocal(&store) || !store->IsFunction()) {
      return {};
    }
    v8::Local<v8::Value> parts[] = {engine, store};
    return v8::Array::New(isolate, parts, 2);
  };
  auto alone = [](v8::Local<v8::Value> engine) { return engine; };
  if (errors::Error error = guardMethod(isolate, context, "Array", "fill", 1, guardedFill, with_store); !error.ok()) {
    return error;
  }
  if (errors::Error error = guardMethod(isolate, context, "String", "split", 2, guardedSplit, alone); !error.ok()) {
    return error;
  }
  return errors::Error();
}

namespace {

template <ScriptLevel kLevel>
void scriptLog(const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (!ScriptLogEnabled(kLevel)) return;
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  TextCap message;
  for (int i = 0; i < info.Length(); ++i) {
    if (i > 0) message.Append(" ");
    if (errors::Error error = message.AppendValue(isolate, context, info[i]); !error.ok()) {
      if (!isolate->IsExecutionTerminating()) throwError(isolate, error.message());
      return;
    }
  }
  ScriptLog(kLevel, std::move(message).Text());
}

// --- installation -------------------------------------------------------------

v8::Local<v8::Function> fn(v8::Local<v8::Context> context, v8::FunctionCallback callback) {
  return v8::Function::New(context, callback).ToLocalChecked();
}

bool setGlobal(v8::Local<v8::Context> context, std::string_view name, v8::Local<v8::Value> value) {
  return context->Global()->Set(context, str(context->GetIsolate(), name), value).FromMaybe(false);
}

errors::Error caught(v8::Isolate* isolate, v8::TryCatch& try_catch, std::string_view name) {
  std::string text = try_catch.HasCaught() ? ToUtf8(isolate, try_catch.Exception()) : "failed";
  return errors::Errorf("{}: {}", name, text);
}

}  // namespace

const intptr_t* ExternalReferences() {
  static const std::vector<intptr_t>* refs = [] {
    auto* r = new std::vector<intptr_t>{
        reinterpret_cast<intptr_t>(&consoleEnabled),
        reinterpret_cast<intptr_t>(&writeConsole),
        reinterpret_cast<intptr_t>(&nativeResolve),
        reinterpret_cast<intptr_t>(&nativeSource),
        reinterpret_cast<intptr_t>(&nativeCompile),
        reinterpret_cast<intptr_t>(&nativeCwd),
        reinterpret_cast<intptr_t>(&nativeDirname),
        reinterpret_cast<intptr_t>(&nativeKind),
        reinterpret_cast<intptr_t>(&nativeRegexpText),
        reinterpret_cast<intptr_t>(&stateGet),
        reinterpret_cast<intptr_t>(&stateSet),
        reinterpret_cast<intptr_t>(&stateQuery),
        reinterpret_cast<intptr_t>(&stateDelete),
        reinterpret_cast<intptr_t>(&stateKeys),
        reinterpret_cast<intptr_t>(&randomValues),
        reinterpret_cast<intptr_t>(&sleepMill),
        reinterpret_cast<intptr_t>(&scriptLog<ScriptLevel::kDebug>),
        reinterpret_cast<intptr_t>(&scriptLog<ScriptLevel::kInfo>),
        reinterpret_cast<intptr_t>(&scriptLog<ScriptLevel::kWarn>),
        reinterpret_cast<intptr_t>(&scriptLog<ScriptLevel::kError>),
    };
    AppendCrcReferences(*r);
    r->push_back(0);
    return r;
  }();
  return refs->data();
}

errors::Error InstallGlobals(v8::Isolate* isolate, v8::Local<v8::Context> context) {
  const std::vector<EmbeddedScript>& scripts = EmbeddedScripts();
  std::vector<v8::Local<v8::Script>> programs;
  // Compile everything first: a script that does not compile is a broken
  // build, and the process stops.
  for (const EmbeddedScript& s : scripts) {
    v8::TryCatch try_catch(isolate);
    v8::ScriptOrigin origin(isolate, str(isolate, s.name));
    v8::Local<v8::Script> program;
    if (!v8::Script::Compile(context, str(isolate, s.source), &origin).ToLocal(&program)) {
      std::string line = fmt::format("compile {} err,{}", s.name, ToUtf8(isolate, try_catch.Exception()));
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
    programs.push_back(program);
  }

  v8::TryCatch try_catch(isolate);
  // require and console come from the prelude, which is handed the natives.
  v8::Local<v8::Value> factory;
  if (!programs[0]->Run(context).ToLocal(&factory) || !factory->IsFunction()) {
    return NewResponseError(kCodeStateSetup, "", caught(isolate, try_catch, scripts[0].name));
  }
  auto natives = v8::Object::New(isolate);
  const std::pair<const char*, v8::FunctionCallback> kNatives[] = {
      {"consoleEnabled", consoleEnabled}, {"console", writeConsole}, {"resolve", nativeResolve}, {"source", nativeSource},
      {"compile", nativeCompile}, {"cwd", nativeCwd}, {"dirname", nativeDirname},
      {"kind", nativeKind}, {"regexpText", nativeRegexpText},
  };
  for (const auto& [name, callback] : kNatives) {
    natives->Set(context, str(isolate, name), fn(context, callback)).Check();
  }
  v8::Local<v8::Value> argv[] = {natives};
  v8::Local<v8::Value> made;
  if (!factory.As<v8::Function>()->Call(context, v8::Undefined(isolate), 1, argv).ToLocal(&made) ||
      !made->IsObject()) {
    return NewResponseError(kCodeStateSetup, "", caught(isolate, try_catch, scripts[0].name));
  }
  auto builtins = made.As<v8::Object>();
  for (const char* name : {"require", "console"}) {
    v8::Local<v8::Value> value;
    if (!builtins->Get(context, str(isolate, name)).ToLocal(&value) || !setGlobal(context, name, value)) {
      return NewResponseError(kCodeStateSetup, "", caught(isolate, try_catch, name));
    }
  }

  // _state over the runtime's native map.
  auto state_template = v8::ObjectTemplate::New(isolate);
  state_template->SetHandler(v8::NamedPropertyHandlerConfiguration(
      stateGet, stateSet, stateQuery, stateDelete, stateKeys, v8::Local<v8::Value>(),
      v8::PropertyHandlerFlags::kOnlyInterceptStrings));
  v8::Local<v8::Object> state;
  if (!state_template->NewInstance(context).ToLocal(&state) || !setGlobal(context, "_state", state)) {
    return NewResponseError(kCodeStateSetup, "", caught(isolate, try_catch, "_state"));
  }

  // crypto-js draws its random numbers from crypto.getRandomValues, which
  // must exist before its bundle runs.
  auto crypto = v8::Object::New(isolate);
  crypto->Set(context, str(isolate, "getRandomValues"), fn(context, randomValues)).Check();
  if (!setGlobal(context, "crypto", crypto)) {
    return NewResponseError(kCodeLibraryLoad, "", caught(isolate, try_catch, "crypto"));
  }

  for (size_t i = 1; i < programs.size(); ++i) {
    if (programs[i]->Run(context).IsEmpty()) {
      return NewResponseError(kCodeLibraryLoad, "", caught(isolate, try_catch, scripts[i].name));
    }
  }

  // Aliases. `Buffer` is the buffer module's exports until here.
  v8::Local<v8::Object> global = context->Global();
  auto get = [&](v8::Local<v8::Object> from, std::string_view name) {
    return from->Get(context, str(isolate, name)).FromMaybe(v8::Local<v8::Value>());
  };
  v8::Local<v8::Value> buffer_module = get(global, "Buffer");
  bool ok = !buffer_module.IsEmpty() && buffer_module->IsObject();
  ok = ok && setGlobal(context, "Buffer", get(buffer_module.As<v8::Object>(), "Buffer"));
  const std::pair<const char*, const char*> kAliases[] = {
      {"_", "lodash"}, {"CryptoJS", "cryptoJs"}, {"formulajs", "formulajsformulajs"}, {"iconv", "iconvLite"}};
  for (const auto& [alias, name] : kAliases) ok = ok && setGlobal(context, alias, get(global, name));
  if (!ok) return NewResponseError(kCodeLibraryLoad, "", caught(isolate, try_catch, "aliases"));
  // The prelude takes what it needs of the libraries now, before any user
  // script can replace it.
  v8::Local<v8::Value> seal = get(builtins, "seal");
  v8::Local<v8::Value> seal_argv[] = {get(global, "Buffer")};
  if (seal.IsEmpty() || !seal->IsFunction() || seal_argv[0].IsEmpty() ||
      seal.As<v8::Function>()->Call(context, v8::Undefined(isolate), 1, seal_argv).IsEmpty()) {
    return NewResponseError(kCodeLibraryLoad, "", caught(isolate, try_catch, "seal"));
  }

  auto apilib = v8::Object::New(isolate);
  apilib->Set(context, str(isolate, "SleepMill"), fn(context, sleepMill)).Check();
  auto log = v8::Object::New(isolate);
  log->Set(context, str(isolate, "Debug"), fn(context, scriptLog<ScriptLevel::kDebug>)).Check();
  log->Set(context, str(isolate, "Info"), fn(context, scriptLog<ScriptLevel::kInfo>)).Check();
  log->Set(context, str(isolate, "Warn"), fn(context, scriptLog<ScriptLevel::kWarn>)).Check();
  log->Set(context, str(isolate, "Error"), fn(context, scriptLog<ScriptLevel::kError>)).Check();
  if (!setGlobal(context, "apilib", apilib) || !setGlobal(context, "logger", log)) {
    return NewResponseError(kCodeLibraryLoad, "", caught(isolate, try_catch, "apilib"));
  }
  return AttachCrc(isolate, context);
}

bool IsBuffer(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  if (!value->IsObject()) return false;
  v8::TryCatch try_catch(isolate);
  return value.As<v8::Object>()->Has(context, str(isolate, "buffer")).FromMaybe(false);
}

errors::Result<std::span<const uint8_t>> BufferToBytes(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                       v8::Local<v8::Value> value) {
  if (!value->IsObject()) return NewResponseError(kCodeNotObject, "参数格式非Object");
  auto object = value.As<v8::Object>();
  v8::TryCatch try_catch(isolate);
  if (!object->Has(context, str(isolate, "buffer")).FromMaybe(false)) {
    return NewResponseError(kCodeNoBuffer, "未找到buffer");
  }
  v8::Local<v8::Value> buffer;
  if (!object->Get(context, str(isolate, "buffer")).ToLocal(&buffer) || !buffer->IsArrayBuffer()) {
    return NewResponseError(kCodeNotArrayBuffer, "参数格式非arrayBuffer");
  }
  auto integer = [&](std::string_view name) -> int64_t {
    v8::Local<v8::String> key = str(isolate, name);
    if (!object->Has(context, key).FromMaybe(false)) return -1;
    v8::Local<v8::Value> v;
    if (!object->Get(context, key).ToLocal(&v)) return -1;
    return v->IntegerValue(context).FromMaybe(-1);
  };
  int64_t offset = integer("offset");
  int64_t length = integer("length");
  std::shared_ptr<v8::BackingStore> store = buffer.As<v8::ArrayBuffer>()->GetBackingStore();
  auto size = static_cast<int64_t>(store->ByteLength());
  if (offset >= 0 && length >= 0 && offset < size && length <= size - offset) {
    return std::span<const uint8_t>(static_cast<const uint8_t*>(store->Data()) + offset, static_cast<size_t>(length));
  }
  entity::DynamicMap data;
  data.emplace("offset", entity::Dynamic::Int(offset));
  data.emplace("length", entity::Dynamic::Int(length));
  return NewResponseError(kCodeOutOfRange, fmt::format("offset {} 或 length {} 超出 buffer 大小", offset, length),
                          errors::Error(), std::move(data));
}

}  // namespace jsvm::internal
