// Conversion of values between scripts and native code.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "jsvm/internal/response.h"
#include "jsvm/internal/runtime.h"
#include "sdk/entity/json_writer.h"

namespace jsvm::internal {
namespace {

// Deep enough for any sensible payload; stops cycles and runaway nesting
// before they exhaust the native stack. A value that reaches the limit is
// told apart: a cycle when an object on the way down repeats, else too deep.
constexpr int kMaxDepth = 64;
constexpr const char* kTooDeep = "value nests more than 64 levels deep";
constexpr const char* kCycle = "value contains a cycle";

// What a conversion carries down: the objects on the way from the converted
// value to the current one, by depth (empty where the walk began deeper than
// 0, see the walker), and whether a function fails it.
struct Ancestors {
  std::array<v8::Local<v8::Value>, kMaxDepth + 1> at;
  bool refuse_functions = false;
  // Bytes of texts and byte arrays the conversion may still make; checked
  // before each is copied.
  size_t bytes_left = std::numeric_limits<size_t>::max();
  bool take(size_t n) {
    if (n > bytes_left) return false;
    bytes_left -= n;
    return true;
  }
};

// At the depth limit with `value`: whether an object repeats on the way down.
bool repeats(const Ancestors& path, v8::Local<v8::Value> value, int depth) {
  for (int i = 0; i < depth; ++i) {
    if (path.at[i].IsEmpty()) continue;
    if (path.at[i] == value) return true;
    for (int j = i + 1; j < depth; ++j) {
      if (!path.at[j].IsEmpty() && path.at[i] == path.at[j]) return true;
    }
  }
  return false;
}
// A script may claim any array length (a sparse array of 4e9 elements costs
// it nothing); converting one value never builds more than this many, so
// memory stays bounded whatever the script returns.
constexpr size_t kMaxConvertedValues = size_t{1} << 20;
constexpr const char* kTooMany = "value has too many elements to convert";
// A BigInt is written in decimal when it does not fit 64 bits; the engine
// does that in native code without a point where the script can end, and a
// BigInt of a billion bits takes minutes.
constexpr int kBigIntWords = 64;
constexpr const char* kBigIntTooLarge = "value holds a BigInt of more than 4096 bits, too large to convert";
constexpr const char* kHoldsFunction = "script result holds a function, which cannot be encoded";

// A script string of UTF-8 text; ASCII (the usual payload) is copied as is
// instead of going through the decoder.
v8::Local<v8::String> scriptString(v8::Isolate* isolate, std::string_view s) {
  unsigned char high = 0;
  for (char c : s) high |= static_cast<unsigned char>(c);
  if (high < 0x80) {
    return v8::String::NewFromOneByte(isolate, reinterpret_cast<const uint8_t*>(s.data()), v8::NewStringType::kNormal,
                                      static_cast<int>(s.size()))
        .ToLocalChecked();
  }
  return NewString(isolate, s);
}

entity::Dynamic numberValue(double d) {
  // Integral values within the exactly representable range become integers.
  constexpr double kLimit = 9007199254740992.0;  // 2^53
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kLimit && !(d == 0 && std::signbit(d))) {
    return entity::Dynamic::Int(static_cast<int64_t>(d));
  }
  return entity::Dynamic::Float64(d);
}

errors::Result<entity::Dynamic> toNative(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                         v8::Local<v8::Value> value, int depth, Ancestors& path);

// A time value (finite, in milliseconds) as Date.prototype.toISOString
// writes it: YYYY-MM-DDTHH:mm:ss.sssZ, years outside 0 to 9999 with a sign
// and six digits.
std::string isoText(double time) {
  constexpr int64_t kDay = 86'400'000;
  const auto t = static_cast<int64_t>(time);
  int64_t days = t / kDay;
  int64_t in_day = t % kDay;
  if (in_day < 0) {
    in_day += kDay;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const std::string year_text = year >= 0 && year <= 9999 ? fmt::format("{:04}", year)
                                                          : fmt::format("{}{:06}", year < 0 ? '-' : '+', std::abs(year));
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year_text, month, day, in_day / 3'600'000,
                     in_day / 60'000 % 60, in_day / 1000 % 60, in_day % 1000);
}

// A date's text. A date whose toISOString is the engine's, inherited from
// the engine's own Date.prototype, is written natively: a script that
// replaced Date.prototype.toISOString changes no other script's results.
// One with a toISOString of its own, or from a prototype of its own on the
// way, is asked for it.
errors::Result<entity::Dynamic> dateText(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                         v8::Local<v8::Object> date, double time) {
  v8::Local<v8::String> key = NewString(isolate, "toISOString");
  v8::Local<v8::Value> intrinsic = v8::Date::New(context, 0).ToLocalChecked().As<v8::Object>()->GetPrototype();
  v8::Local<v8::Value> holder = date;
  while (holder->IsObject() && holder != intrinsic) {
    bool own = false;
    if (!holder.As<v8::Object>()->HasOwnProperty(context, key).To(&own)) return errors::New("date conversion failed");
    if (own) break;
    holder = holder.As<v8::Object>()->GetPrototype();
  }
  if (holder == intrinsic) return entity::Dynamic::Text(isoText(time));
  v8::Local<v8::Value> iso;
  v8::Local<v8::Value> fn;
  if (date->Get(context, key).ToLocal(&fn) && fn->IsFunction() &&
      fn.As<v8::Function>()->Call(context, date, 0, nullptr).ToLocal(&iso)) {
    return entity::Dynamic::Text(ToUtf8(isolate, iso));
  }
  return errors::New("date conversion failed");
}

// Elements 0 to n-1 of an array (or of a proxy of one) as a list.
errors::Result<entity::Dynamic> listOf(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                       v8::Local<v8::Object> array, uint32_t n, int depth, Ancestors& path) {
  if (n > kMaxConvertedValues) return errors::New(kTooMany);
  entity::DynamicList list;
  list.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    v8::Local<v8::Value> item;
    if (!array->Get(context, i).ToLocal(&item)) return errors::New("reading an array element failed");
    ASSIGN_OR_RETURN(entity::Dynamic native, toNative(isolate, context, item, depth + 1, path));
    list.push_back(std::move(native));
  }
  return entity::Dynamic::List(std::move(list));
}

errors::Result<entity::Dynamic> toNative(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                         v8::Local<v8::Value> value, int depth, Ancestors& path) {
  if (value->IsFunction() && path.refuse_functions) return NotEncodableError(kHoldsFunction);
  if (value->IsNullOrUndefined() || value->IsFunction() || value->IsSymbol()) return entity::Dynamic();
  if (value->IsBoolean()) return entity::Dynamic::Flag(value->BooleanValue(isolate));
  if (value->IsInt32()) return entity::Dynamic::Int(value.As<v8::Int32>()->Value());
  if (value->IsNumber()) return numberValue(value.As<v8::Number>()->Value());
  if (value->IsString() || value->IsStringObject()) {
    v8::Local<v8::String> s = value->IsString() ? value.As<v8::String>() : value.As<v8::StringObject>()->ValueOf();
    // At least one byte per UTF-16 unit.
    if (static_cast<size_t>(s->Length()) > path.bytes_left) return errors::New(kValueTooLarge);
    std::string text = StringText(isolate, s);
    if (!path.take(text.size())) return errors::New(kValueTooLarge);
    return entity::Dynamic::Text(std::move(text));
  }
  if (value->IsBigInt()) {
    bool lossless = false;
    int64_t v = value.As<v8::BigInt>()->Int64Value(&lossless);
    if (lossless) return entity::Dynamic::Int(v);
    if (value.As<v8::BigInt>()->WordCount() > kBigIntWords) return errors::New(kBigIntTooLarge);
    return entity::Dynamic::Text(ToUtf8(isolate, value));
  }
  if (value->IsNumberObject()) return numberValue(value.As<v8::NumberObject>()->ValueOf());
  if (value->IsBooleanObject()) return entity::Dynamic::Flag(value.As<v8::BooleanObject>()->ValueOf());
  if (depth >= kMaxDepth) return errors::New(repeats(path, value, depth) ? kCycle : kTooDeep);
  path.at[depth] = value;
  if (value->IsDate()) {
    double ms = value.As<v8::Date>()->ValueOf();
    if (!std::isfinite(ms)) return entity::Dynamic();
    return dateText(isolate, context, value.As<v8::Object>(), ms);
  }
  if (value->IsArrayBufferView()) {
    auto view = value.As<v8::ArrayBufferView>();
    if (!path.take(view->ByteLength())) return errors::New(kValueTooLarge);
    entity::Bytes bytes(view->ByteLength());
    if (!bytes.empty()) view->CopyContents(bytes.data(), bytes.size());
    return entity::Dynamic::FromBytes(std::move(bytes));
  }
  if (value->IsArrayBuffer()) {
    auto store = value.As<v8::ArrayBuffer>()->GetBackingStore();
    if (!path.take(store->ByteLength())) return errors::New(kValueTooLarge);
    const auto* data = static_cast<const uint8_t*>(store->Data());
    return entity::Dynamic::FromBytes(entity::Bytes(data, data + store->ByteLength()));
  }
  if (value->IsArray()) {
    return listOf(isolate, context, value.As<v8::Object>(), value.As<v8::Array>()->Length(), depth, path);
  }
  if (value->IsProxy()) {
    // A proxy of an array counts as an array (Array.isArray looks through
    // proxies); its length and elements are read through its traps.
    v8::Local<v8::Value> target = value;
    while (target->IsProxy()) target = target.As<v8::Proxy>()->GetTarget();
    if (target->IsArray()) {
      v8::Local<v8::Value> length;
      if (!value.As<v8::Object>()->Get(context, NewString(isolate, "length")).ToLocal(&length) ||
          !length->IsUint32()) {
        return errors::New("reading an array element failed");
      }
      return listOf(isolate, context, value.As<v8::Object>(), length.As<v8::Uint32>()->Value(), depth, path);
    }
  }
  if (value->IsObject()) {
    auto object = value.As<v8::Object>();
    v8::Local<v8::Array> keys;
    if (!object
             ->GetOwnPropertyNames(context, v8::PropertyFilter(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
                                   v8::KeyConversionMode::kConvertToString)
             .ToLocal(&keys)) {
      return errors::New("reading object keys failed");
    }
    entity::DynamicMap map;
    for (uint32_t i = 0, n = keys->Length(); i < n; ++i) {
      v8::Local<v8::Value> key;
      v8::Local<v8::Value> item;
      if (!keys->Get(context, i).ToLocal(&key) || !object->Get(context, key).ToLocal(&item)) {
        return errors::New("reading an object property failed");
      }
      ASSIGN_OR_RETURN(entity::Dynamic native, toNative(isolate, context, item, depth + 1, path));
      std::string name = ToUtf8(isolate, key);
      if (!path.take(name.size())) return errors::New(kValueTooLarge);
      map.insert_or_assign(std::move(name), std::move(native));
    }
    return entity::Dynamic::Map(std::move(map));
  }
  return entity::Dynamic();
}

void appendJson(std::string& out, const entity::Dynamic& v);

// Shortest form; the non-finite values as the rest of the system writes them.
template <class F>
std::string floatText(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

std::string scalarText(const entity::Dynamic& v) {
  using entity::Kind;
  switch (v.kind()) {
    case Kind::kAbsent: return "null";
    case Kind::kFlag: return v.flag() ? "true" : "false";
    case Kind::kFloat32: return floatText(v.float32());
    case Kind::kFloat64: return floatText(v.float64());
    default:
      if (v.is_signed()) return fmt::format("{}", v.int_value());
      if (v.is_unsigned()) return fmt::format("{}", v.uint_value());
      return "";
  }
}

void appendJson(std::string& out, const entity::Dynamic& v) {
  using entity::Kind;
  switch (v.kind()) {
    case Kind::kText: entity::AppendJsonString(&out, v.text()); return;
    case Kind::kBytes: {
      out.push_back('[');
      bool first = true;
      for (uint8_t b : v.bytes()) {
        if (!first) out.push_back(',');
        first = false;
        out += fmt::format("{}", b);
      }
      out.push_back(']');
      return;
    }
    case Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.list()) {
        if (!first) out.push_back(',');
        first = false;
        appendJson(out, item);
      }
      out.push_back(']');
      return;
    }
    case Kind::kMap: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.map()) {
        if (!first) out.push_back(',');
        first = false;
        entity::AppendJsonString(&out, key);
        out.push_back(':');
        appendJson(out, item);
      }
      out.push_back('}');
      return;
    }
    case Kind::kReference:
      if (v.referent() == nullptr) {
        out += "null";
      } else {
        appendJson(out, *v.referent());
      }
      return;
    default: out += scalarText(v); return;
  }
}

// --- the walked conversion ----------------------------------------------------
//
// Reading a script object through the engine's per-property interface costs
// about a microsecond per value, most of it in key enumeration and property
// lookups, and even reading a string costs an engine call. Plain arrays and
// objects are therefore walked by a small script function (compiled with the
// runtime, reachable only from native code), which writes the values into a
// byte buffer shared with the native side; the native side reads the bytes
// from memory, a batch at a time, when the walker calls its sink with the
// number of bytes written. Numbers are little-endian. The tokens:
//
//   0                                 absent (undefined, null, functions,
//                                     symbols)
//   1 / 2                             false / true
//   3, float64                        a number
//   4, u32 n, n bytes                 a string of at most kTextLimit UTF-16
//                                     units, in UTF-8 (an unpaired surrogate
//                                     as its own three bytes)
//   5, u32 i                          a longer string: others[i]
//   6, u32 n, <n items>               a list
//   7, u32 n, <n times: string, item> a map of own enumerable string keys
//   8, u32 i                          any other value, others[i] (dates,
//                                     typed arrays, buffers, boxed
//                                     primitives, BigInt, class instances),
//                                     converted by toNative at its depth
//
// `others` is an array the walker hands to the sink with each batch. Tokens
// never straddle two batches. Arrays (Array.isArray) with a proper length
// are walked as lists, objects whose prototype is Object.prototype or null as
// maps; every other object goes to toNative, which decides natively in its
// own order, so both paths give the same values and errors. Proxies are
// walked like their targets: a proxy of an array as a list, other proxies as
// maps when they report a plain prototype. The walker is made before any
// user script runs and takes then every built-in it calls (Object.keys,
// Object.getPrototypeOf, Array.isArray, a bound charCodeAt); it writes
// numbers with element stores, not DataView methods, and stores only into
// array slots it owns. A script that replaces built-ins (or puts setters on
// Array.prototype) changes no other script's results.
enum Token : uint8_t {
  kAbsentToken = 0,
  kFalseToken = 1,
  kTrueToken = 2,
  kNumberToken = 3,
  kTextToken = 4,
  kLongTextToken = 5,
  kListToken = 6,
  kMapToken = 7,
  kOtherToken = 8,
};
constexpr int kTextLimit = 256;
// Values a batch refers to by index (long strings, dates, typed arrays,
// ...); a batch with more is flushed early.
constexpr size_t kWalkOthers = 1024;

constexpr const char* kWalkerSource = R"JS((function (sink, keys, isArray, getProto, objectProto, buffer, others, path, done, deep, cycle, holdsFunction, maxDepth, textLimit) {
  'use strict';
  // Why a walk stopped early: the value nests too deeply (or contains a
  // cycle), the sink refused a batch (the builder then has the error), or
  // a function was found where functions are refused. A walk never throws
  // an exception of its own, so an exception a getter throws reaches the
  // caller as it was thrown, with its position.
  var RUNNING = 0, DEEP = 1, REFUSED = 2, CYCLIC = 3, FUNCTION = 4;
  var halt = RUNNING;
  var refuseFunctions = false;
  // The factory runs before any user script; everything the walk needs
  // later is taken now. Numbers reach the buffer through element stores
  // only (no DataView method), and charCodeAt is bound now.
  var charCodeAt = Function.prototype.call.bind(String.prototype.charCodeAt);
  var bytes = new Uint8Array(buffer);
  var number = new Float64Array(1);
  var numberBytes = new Uint8Array(number.buffer);
  var cap = bytes.length;
  var pos = 0;
  // The arrays the walk writes into (others, and path for limitReached)
  // come with every index it writes already their own: a store to an index
  // an array does not own would run a setter a script may have put on
  // Array.prototype. Unused slots hold undefined.
  var count = 0;  // of others
  function clearOthers() {
    for (var i = 0; i < count; i++) others[i] = undefined;
    count = 0;
  }
  function flush() {
    if (!sink(pos, others)) halt = REFUSED;
    pos = 0;
    clearOthers();
  }
  function putU32(p, n) {
    bytes[p] = n;
    bytes[p + 1] = n >>> 8;
    bytes[p + 2] = n >>> 16;
    bytes[p + 3] = n >>> 24;
  }
  function putNumber(p, v) {
    number[0] = v;
    for (var i = 0; i < 8; i++) bytes[p + i] = numberBytes[i];
  }
  function putOther(tag, v) {
    if (pos + 5 > cap || count === others.length) flush();
    bytes[pos] = tag;
    putU32(pos + 1, count);
    others[count++] = v;
    pos += 5;
  }
  function putText(s) {
    var len = s.length;
    if (len > textLimit) { putOther(5, s); return; }
    if (pos + 5 + len * 3 > cap) flush();
    var p = pos + 5;
    for (var i = 0; i < len; i++) {
      var c = charCodeAt(s, i);
      if (c < 0x80) { bytes[p++] = c; continue; }
      if (c < 0x800) { bytes[p++] = 0xC0 | (c >> 6); bytes[p++] = 0x80 | (c & 63); continue; }
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < len) {
        var d = charCodeAt(s, i + 1);
        if (d >= 0xDC00 && d <= 0xDFFF) {
          var u = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
          bytes[p++] = 0xF0 | (u >> 18);
          bytes[p++] = 0x80 | ((u >> 12) & 63);
          bytes[p++] = 0x80 | ((u >> 6) & 63);
          bytes[p++] = 0x80 | (u & 63);
          i++;
          continue;
        }
      }
      bytes[p++] = 0xE0 | (c >> 12);
      bytes[p++] = 0x80 | ((c >> 6) & 63);
      bytes[p++] = 0x80 | (c & 63);
    }
    bytes[pos] = 4;
    putU32(pos + 1, p - pos - 5);
    pos = p;
  }
  // 1: a list, 2: a map, 0: left to the native side.
  function kindOf(v) {
    if (isArray(v)) {
      var len = v.length;
      return typeof len === 'number' && len === len >>> 0 ? 1 : 0;
    }
    var p = getProto(v);
    return p === objectProto || p === null ? 2 : 0;
  }
  // After a walk stopped at the depth limit, which keeps no record of the
  // way down (that would slow every walk): walks v again in the same order
  // with the arrays and objects on the way down in path, to the first one at
  // the limit. CYCLIC when one of them repeats on that way, else DEEP;
  // RUNNING if the limit is not reached (the value changed meanwhile).
  function limitReached(v, depth) {
    if (typeof v !== 'object' || v === null) return RUNNING;
    var kind = kindOf(v);
    if (kind === 0) return RUNNING;
    path[depth] = v;
    if (depth >= maxDepth) {
      for (var i = 0; i < depth; i++) {
        for (var j = i + 1; j <= depth; j++) if (path[i] === path[j]) return CYCLIC;
      }
      return DEEP;
    }
    var found = RUNNING;
    if (kind === 1) {
      for (var k = 0, len = v.length; k < len && found === RUNNING; k++) found = limitReached(v[k], depth + 1);
      return found;
    }
    var names = keys(v);
    for (var n = 0; n < names.length && found === RUNNING; n++) found = limitReached(v[names[n]], depth + 1);
    return found;
  }
  function walk(v, depth) {
    if (pos + 9 > cap) flush();
    switch (typeof v) {
      case 'string': putText(v); return;
      case 'number': bytes[pos] = 3; putNumber(pos + 1, v); pos += 9; return;
      case 'boolean': bytes[pos++] = v ? 2 : 1; return;
      case 'object': if (v === null) { bytes[pos++] = 0; return; } break;
      case 'bigint': putOther(8, v); return;
      case 'function': if (refuseFunctions) { halt = FUNCTION; return; } bytes[pos++] = 0; return;
      default: bytes[pos++] = 0; return;
    }
    var kind = kindOf(v);
    if (kind === 0) { putOther(8, v); return; }
    if (depth >= maxDepth) { halt = DEEP; return; }
    if (kind === 1) {
      var len = v.length;
      bytes[pos] = 6;
      putU32(pos + 1, len);
      pos += 5;
      for (var i = 0; i < len && halt === RUNNING; i++) walk(v[i], depth + 1);
      return;
    }
    var names = keys(v);
    bytes[pos] = 7;
    putU32(pos + 1, names.length);
    pos += 5;
    for (var j = 0; j < names.length && halt === RUNNING; j++) {
      var name = names[j];
      putText(name);
      walk(v[name], depth + 1);
    }
  }
  // With a function, calls it first (this undefined, one argument) and
  // converts its result: one entry into the engine instead of two. With
  // strict true, a function in the value stops the walk.
  return function (fn, arg, v, strict) {
    if (fn !== undefined) v = fn(arg);
    refuseFunctions = strict === true;
    if (typeof v !== 'object' || v === null || kindOf(v) === 0) return v;
    pos = 0;
    clearOthers();
    halt = RUNNING;
    try {
      walk(v, 0);
      if (halt === RUNNING) flush();
    } finally {
      // Nothing of the value stays reachable from here.
      pos = 0;
      clearOthers();
    }
    if (halt === FUNCTION) return holdsFunction;
    if (halt !== DEEP) return done;
    try {
      return limitReached(v, 0) === CYCLIC ? cycle : deep;
    } finally {
      for (var i = 0; i <= maxDepth; i++) path[i] = undefined;
    }
  };
}))JS";

void sinkBytes(const v8::FunctionCallbackInfo<v8::Value>& info) {
  Runtime* rt = Runtime::From(info.GetIsolate());
  rt->AssertCallLockHeld();
  WalkBuilder* builder = rt->walk();
  bool ok = builder != nullptr && info.Length() >= 2 && info[0]->IsUint32() &&
            info[0].As<v8::Uint32>()->Value() <= kWalkBufferSize &&
            builder->Feed(info[0].As<v8::Uint32>()->Value(), info[1]);
  info.GetReturnValue().Set(ok);
}

// The walker writes little-endian numbers, which this machine reads as is.
static_assert(std::endian::native == std::endian::little);

uint32_t readU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

double readF64(const uint8_t* p) {
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

void WalkBuilder::Begin(v8::Isolate* isolate, v8::Local<v8::Context> context, const uint8_t* bytes,
                        bool refuse_functions) {
  isolate_ = isolate;
  context_ = context;
  bytes_ = bytes;
  refuse_functions_ = refuse_functions;
  Reset();
}

void WalkBuilder::Reset() {
  // A conversion that failed (or whose walker threw) half-way leaves frames
  // open with the values placed so far; none of them may reach the next one.
  for (size_t i = 0; i < depth_; ++i) {
    Frame& frame = stack_[i];
    frame.key.clear();
    frame.list.clear();
    frame.map.clear();
  }
  depth_ = 0;
  root_ = entity::Dynamic();
  done_ = false;
  values_ = 0;
  error_ = errors::Error();
}

bool WalkBuilder::Feed(size_t length, v8::Local<v8::Value> others) {
  if (!others->IsArray()) {
    fail(errors::New("converting the result failed"));
    return false;
  }
  const uint8_t* p = bytes_;
  const uint8_t* end = bytes_ + length;
  while (p != nullptr && p < end && error_.ok()) p = token(p, end, others.As<v8::Array>());
  return error_.ok();
}

void WalkBuilder::fail(errors::Error error) {
  if (error_.ok()) error_ = std::move(error);
}

bool WalkBuilder::other(v8::Local<v8::Array> others, uint32_t index, v8::Local<v8::Value>* out) {
  if (index >= others->Length() || !others->Get(context_, index).ToLocal(out)) {
    fail(errors::New("converting the result failed"));
    return false;
  }
  return true;
}

const uint8_t* WalkBuilder::token(const uint8_t* p, const uint8_t* end, v8::Local<v8::Array> others) {
  auto broken = [&]() -> const uint8_t* {
    fail(errors::New("converting the result failed"));
    return nullptr;
  };
  const uint8_t tag = *p++;
  const size_t left = static_cast<size_t>(end - p);
  bool want_key = depth_ > 0 && stack_[depth_ - 1].is_map && !stack_[depth_ - 1].have_key;
  if (want_key && tag != kTextToken && tag != kLongTextToken) return broken();
  switch (tag) {
    case kAbsentToken: place(entity::Dynamic()); return p;
    case kFalseToken: place(entity::Dynamic::Flag(false)); return p;
    case kTrueToken: place(entity::Dynamic::Flag(true)); return p;
    case kNumberToken:
      if (left < 8) return broken();
      place(numberValue(readF64(p)));
      return p + 8;
    case kTextToken: {
      if (left < 4 || readU32(p) > left - 4) return broken();
      uint32_t n = readU32(p);
      std::string text(reinterpret_cast<const char*>(p + 4), n);
      if (want_key) {
        Frame& top = stack_[depth_ - 1];
        top.key = std::move(text);
        top.have_key = true;
      } else {
        place(entity::Dynamic::Text(std::move(text)));
      }
      return p + 4 + n;
    }
    case kLongTextToken:
    case kOtherToken: {
      if (left < 4) return broken();
      v8::Local<v8::Value> value;
      if (!other(others, readU32(p), &value)) return nullptr;
      if (tag == kOtherToken) {
        // The walker's ancestors of the value are not at hand here: a cycle
        // through it repeats below it, where toNative sees it.
        Ancestors path;
        path.refuse_functions = refuse_functions_;
        errors::Result<entity::Dynamic> native = toNative(isolate_, context_, value, static_cast<int>(depth_), path);
        if (!native.ok()) {
          fail(std::move(native).error());
          return nullptr;
        }
        place(std::move(native).value());
      } else if (!value->IsString()) {
        return broken();
      } else if (want_key) {
        Frame& top = stack_[depth_ - 1];
        top.key = StringText(isolate_, value.As<v8::String>());
        top.have_key = true;
      } else {
        place(entity::Dynamic::Text(StringText(isolate_, value.As<v8::String>())));
      }
      return p + 4;
    }
    case kListToken:
    case kMapToken:
      if (left < 4) return broken();
      open(tag == kMapToken, readU32(p));
      return p + 4;
    default: return broken();
  }
}

void WalkBuilder::open(bool is_map, uint32_t count) {
  if (depth_ == stack_.size()) stack_.emplace_back();
  Frame& frame = stack_[depth_++];
  frame.is_map = is_map;
  frame.have_key = false;
  frame.left = count;
  // Closed frames are empty (close() moves their values out and reset()
  // empties the ones a failure left open), so a reused frame starts clean.
  // The count is the script's; the reservation must not trust it.
  if (!is_map) frame.list.reserve(std::min<uint32_t>(count, 1024));
  if (count == 0) close();
}

void WalkBuilder::place(entity::Dynamic value) {
  if (++values_ > kMaxConvertedValues) return fail(errors::New(kTooMany));
  if (depth_ == 0) {
    root_ = std::move(value);
    done_ = true;
    return;
  }
  Frame& top = stack_[depth_ - 1];
  if (top.is_map) {
    // Own keys are unique, so the new entry never replaces another.
    top.map.emplace_hint(top.map.end(), std::move(top.key), std::move(value));
    top.have_key = false;
  } else {
    top.list.push_back(std::move(value));
  }
  if (--top.left == 0) close();
}

void WalkBuilder::close() {
  Frame& top = stack_[--depth_];
  entity::Dynamic value = top.is_map ? entity::Dynamic::Map(std::move(top.map)) : entity::Dynamic::List(std::move(top.list));
  top.map.clear();
  top.list.clear();
  place(std::move(value));
}

errors::Result<entity::Dynamic> WalkBuilder::Finish() {
  errors::Result<entity::Dynamic> out = errors::New("converting the result failed");
  if (!error_.ok()) {
    out = error_;
  } else if (done_ && depth_ == 0) {
    out = std::move(root_);
  }
  // What a failure left open goes now, not with the next conversion.
  Reset();
  return out;
}

errors::Result<v8::Local<v8::Function>> NewWalker(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                  const WalkMarkers& markers, v8::Local<v8::ArrayBuffer> buffer) {
  auto member = [&](v8::Local<v8::Value> holder, const char* name, v8::Local<v8::Value>* out) {
    return holder->IsObject() && holder.As<v8::Object>()->Get(context, NewString(isolate, name)).ToLocal(out);
  };
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> factory;
  v8::Local<v8::Function> sink;
  v8::Local<v8::Value> object, keys, array, is_array, get_proto, object_proto, walker;
  auto global = context->Global();
  if (!v8::Script::Compile(context, NewString(isolate, kWalkerSource)).ToLocal(&script) ||
      !script->Run(context).ToLocal(&factory) || !factory->IsFunction() ||
      !v8::Function::New(context, sinkBytes).ToLocal(&sink) || !member(global, "Object", &object) ||
      !member(object, "keys", &keys) || !member(object, "getPrototypeOf", &get_proto) ||
      !member(object, "prototype", &object_proto) || !member(global, "Array", &array) ||
      !member(array, "isArray", &is_array)) {
    return errors::New("compiling the result walker failed");
  }
  // Filled with undefined, so that they own every slot (see the walker).
  auto slots = [&](size_t n) {
    std::vector<v8::Local<v8::Value>> items(n, v8::Undefined(isolate));
    return v8::Array::New(isolate, items.data(), items.size());
  };
  v8::Local<v8::Value> argv[] = {sink,
                                 keys,
                                 is_array,
                                 get_proto,
                                 object_proto,
                                 buffer,
                                 slots(kWalkOthers),
                                 slots(kMaxDepth + 1),
                                 markers.done,
                                 markers.deep,
                                 markers.cyclic,
                                 markers.holds_function,
                                 v8::Integer::New(isolate, kMaxDepth),
                                 v8::Integer::New(isolate, kTextLimit)};
  if (!factory.As<v8::Function>()->Call(context, v8::Undefined(isolate), std::size(argv), argv).ToLocal(&walker) ||
      !walker->IsFunction()) {
    return errors::New("compiling the result walker failed");
  }
  return walker.As<v8::Function>();
}

errors::Result<entity::Dynamic> WalkedResult(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                             const WalkMarkers& markers, WalkBuilder& builder,
                                             v8::Local<v8::Value> outcome, bool refuse_functions) {
  if (outcome == markers.done) return builder.Finish();
  if (outcome == markers.deep) return errors::New(kTooDeep);
  if (outcome == markers.cyclic) return errors::New(kCycle);
  if (outcome == markers.holds_function) return NotEncodableError(kHoldsFunction);
  Ancestors path;
  path.refuse_functions = refuse_functions;
  return toNative(isolate, context, outcome, 0, path);
}

v8::Local<v8::String> NewString(v8::Isolate* isolate, std::string_view s) {
  return v8::String::NewFromUtf8(isolate, s.data(), v8::NewStringType::kNormal, static_cast<int>(s.size()))
      .ToLocalChecked();
}

std::string StringText(v8::Isolate* isolate, v8::Local<v8::String> s) {
  // Short ASCII strings (keys, names, most values) in one engine call; the
  // rest are measured first and then written.
  constexpr int kShort = 256;
  const int length = s->Length();
  if (length <= kShort && s->IsOneByte()) {
    uint8_t chars[kShort];
    s->WriteOneByte(isolate, chars, 0, length, v8::String::NO_NULL_TERMINATION);
    uint8_t high = 0;
    for (int i = 0; i < length; ++i) high |= chars[i];
    if (high < 0x80) return std::string(reinterpret_cast<const char*>(chars), static_cast<size_t>(length));
  }
  std::string out(static_cast<size_t>(s->Utf8Length(isolate)), '\0');
  s->WriteUtf8(isolate, out.data(), static_cast<int>(out.size()), nullptr, v8::String::NO_NULL_TERMINATION);
  return out;
}

namespace {

// Appends code point `c` in UTF-8 (a lone surrogate as its own three bytes,
// as the engine writes it).
void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 63)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 63)));
    out.push_back(static_cast<char>(0x80 | (c & 63)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 63)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 63)));
    out.push_back(static_cast<char>(0x80 | (c & 63)));
  }
}

size_t utf8Size(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

}  // namespace

void TextCap::Append(std::string_view text) {
  if (left_ > 0 || out_.size() + text.size() > limit_) {
    if (left_ == 0) {
      size_t cut = limit_ - out_.size();
      // Back to the start of a character.
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      out_.append(text.substr(0, cut));
      text.remove_prefix(cut);
    }
    left_ += text.size();
    return;
  }
  out_.append(text);
}

void TextCap::put(uint32_t c) {
  const size_t size = utf8Size(c);
  if (left_ == 0 && out_.size() + size <= limit_) {
    appendUtf8(out_, c);
  } else {
    left_ += size;
  }
}

void TextCap::Append(v8::Isolate* isolate, v8::Local<v8::String> s) {
  const int length = s->Length();
  // Three bytes at most per UTF-16 unit: short enough to take whole.
  if (left_ == 0 && out_.size() + 3 * static_cast<size_t>(length) <= limit_) {
    out_ += StringText(isolate, s);
    return;
  }
  constexpr int kChunk = 4096;
  uint16_t units[kChunk];
  uint32_t high = 0;  // a high surrogate waiting for its partner
  for (int at = 0; at < length; at += kChunk) {
    const int n = std::min(kChunk, length - at);
    s->Write(isolate, units, at, n, v8::String::NO_NULL_TERMINATION);
    for (int i = 0; i < n; ++i) {
      const uint32_t u = units[i];
      if (high != 0) {
        if (u >= 0xDC00 && u <= 0xDFFF) {
          put(0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00));
          high = 0;
          continue;
        }
        put(high);
        high = 0;
      }
      if (u >= 0xD800 && u <= 0xDBFF) {
        high = u;
      } else {
        put(u);
      }
    }
  }
  if (high != 0) put(high);
}

errors::Error TextCap::AppendValue(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  if (value->IsUndefined()) {
    Append("undefined");
  } else if (value->IsString()) {
    Append(isolate, value.As<v8::String>());
  } else {
    errors::Result<entity::Dynamic> native = ToNative(isolate, context, value);
    if (!native.ok()) return std::move(native).error();
    Append(DefaultText(*native));
  }
  return errors::Error();
}

std::string TextCap::Text() && {
  if (left_ == 0) return std::move(out_);
  return std::move(out_) + fmt::format("\u2026 ({} more bytes)", left_);
}

std::string CappedText(v8::Isolate* isolate, v8::Local<v8::String> s) {
  TextCap cap;
  cap.Append(isolate, s);
  return std::move(cap).Text();
}

std::string CapText(std::string_view text) {
  TextCap cap;
  cap.Append(text);
  return std::move(cap).Text();
}

std::string ToCappedUtf8(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  if (value.IsEmpty()) return "";
  if (value->IsString()) return CappedText(isolate, value.As<v8::String>());
  if (value->IsSymbol()) return CapText(ToUtf8(isolate, value));
  v8::TryCatch try_catch(isolate);
  v8::Local<v8::String> text;
  if (!value->ToString(isolate->GetCurrentContext()).ToLocal(&text)) return "";
  return CappedText(isolate, text);
}

std::string ToUtf8(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  if (value.IsEmpty()) return "";
  // Strings need no conversion call, hence no exception scope.
  if (value->IsString()) return StringText(isolate, value.As<v8::String>());
  if (value->IsSymbol()) {
    v8::Local<v8::Value> d = value.As<v8::Symbol>()->Description(isolate);
    return "Symbol(" + (d->IsUndefined() ? std::string() : ToUtf8(isolate, d)) + ")";
  }
  v8::TryCatch try_catch(isolate);
  v8::String::Utf8Value utf8(isolate, value);
  if (*utf8 == nullptr) return "";
  return std::string(*utf8, utf8.length());
}

errors::Result<entity::Dynamic> ToNative(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                         v8::Local<v8::Value> value, size_t max_bytes) {
  Ancestors path;
  path.bytes_left = max_bytes;
  return toNative(isolate, context, value, 0, path);
}

v8::Local<v8::Value> ToScript(v8::Isolate* isolate, v8::Local<v8::Context> context, const entity::Dynamic& v) {
  using entity::Kind;
  switch (v.kind()) {
    case Kind::kAbsent: return v8::Null(isolate);
    case Kind::kFlag: return v8::Boolean::New(isolate, v.flag());
    case Kind::kFloat32: return v8::Number::New(isolate, v.float32());
    case Kind::kFloat64: return v8::Number::New(isolate, v.float64());
    case Kind::kText: return scriptString(isolate, v.text());
    case Kind::kBytes: {
      // From the runtime's allocator, so the bytes count against its buffer
      // budget; not through ArrayBuffer::New, which ends the process when
      // the allocator refuses.
      const entity::Bytes& bytes = v.bytes();
      v8::ArrayBuffer::Allocator* allocator = isolate->GetArrayBufferAllocator();
      void* data = allocator->AllocateUninitialized(bytes.size());
      if (data == nullptr) {
        isolate->ThrowException(v8::Exception::RangeError(NewString(isolate, "Array buffer allocation failed")));
        return {};
      }
      if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
      std::shared_ptr<v8::BackingStore> store = v8::ArrayBuffer::NewBackingStore(
          data, bytes.size(),
          [](void* data, size_t length, void* allocator) {
            static_cast<v8::ArrayBuffer::Allocator*>(allocator)->Free(data, length);
          },
          allocator);
      return v8::Uint8Array::New(v8::ArrayBuffer::New(isolate, std::move(store)), 0, bytes.size());
    }
    case Kind::kList: {
      const entity::DynamicList& list = v.list();
      auto array = v8::Array::New(isolate, static_cast<int>(list.size()));
      for (size_t i = 0; i < list.size(); ++i) {
        v8::Local<v8::Value> item = ToScript(isolate, context, list[i]);
        if (item.IsEmpty()) return {};
        array->CreateDataProperty(context, static_cast<uint32_t>(i), item).FromMaybe(false);
      }
      return array;
    }
    case Kind::kMap: {
      auto object = v8::Object::New(isolate);
      for (const auto& [key, item] : v.map()) {
        v8::Local<v8::Value> value = ToScript(isolate, context, item);
        if (value.IsEmpty()) return {};
        object->CreateDataProperty(context, NewString(isolate, key), value).FromMaybe(false);
      }
      return object;
    }
    case Kind::kReference:
      return v.referent() == nullptr ? v8::Local<v8::Value>(v8::Null(isolate))
                                     : ToScript(isolate, context, *v.referent());
    default:
      if (v.is_signed()) return v8::Number::New(isolate, static_cast<double>(v.int_value()));
      if (v.is_unsigned()) return v8::Number::New(isolate, static_cast<double>(v.uint_value()));
      return v8::Undefined(isolate);
  }
}

errors::Result<std::string> ValueText(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                      v8::Local<v8::Value> value) {
  TextCap cap;
  if (errors::Error error = cap.AppendValue(isolate, context, value); !error.ok()) return error;
  return std::move(cap).Text();
}

std::string DefaultText(const entity::Dynamic& value) {
  using entity::Kind;
  switch (value.kind()) {
    case Kind::kText: return value.text();
    case Kind::kBytes:
    case Kind::kList:
    case Kind::kMap:
    case Kind::kReference: {
      std::string out;
      appendJson(out, value);
      return out;
    }
    default: return scalarText(value);
  }
}

}  // namespace jsvm::internal
