// Conversion of values between scripts and native code.

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "jsvm/internal/runtime.h"
#include "sdk/entity/json_writer.h"

namespace jsvm::internal {
namespace {

// Deep enough for any sensible payload; stops cycles and runaway nesting
// before they exhaust the native stack.
constexpr int kMaxDepth = 64;
constexpr const char* kTooDeep = "value nests too deeply to convert (a cycle?)";
// A script may claim any array length (a sparse array of 4e9 elements costs
// it nothing); converting one value never builds more than this many, so
// memory stays bounded whatever the script returns.
constexpr size_t kMaxConvertedValues = size_t{1} << 20;
constexpr const char* kTooMany = "value has too many elements to convert";

v8::Local<v8::String> newString(v8::Isolate* isolate, std::string_view s) {
  return v8::String::NewFromUtf8(isolate, s.data(), v8::NewStringType::kNormal, static_cast<int>(s.size()))
      .ToLocalChecked();
}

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
  return newString(isolate, s);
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
                                         v8::Local<v8::Value> value, int depth) {
  if (value->IsNullOrUndefined() || value->IsFunction() || value->IsSymbol()) return entity::Dynamic();
  if (value->IsBoolean()) return entity::Dynamic::Flag(value->BooleanValue(isolate));
  if (value->IsInt32()) return entity::Dynamic::Int(value.As<v8::Int32>()->Value());
  if (value->IsNumber()) return numberValue(value.As<v8::Number>()->Value());
  if (value->IsString()) return entity::Dynamic::Text(ToUtf8(isolate, value));
  if (value->IsBigInt()) {
    bool lossless = false;
    int64_t v = value.As<v8::BigInt>()->Int64Value(&lossless);
    if (lossless) return entity::Dynamic::Int(v);
    return entity::Dynamic::Text(ToUtf8(isolate, value));
  }
  if (value->IsNumberObject()) return numberValue(value.As<v8::NumberObject>()->ValueOf());
  if (value->IsStringObject()) return entity::Dynamic::Text(ToUtf8(isolate, value));
  if (value->IsBooleanObject()) return entity::Dynamic::Flag(value.As<v8::BooleanObject>()->ValueOf());
  if (depth >= kMaxDepth) return errors::New(kTooDeep);
  if (value->IsDate()) {
    double ms = value.As<v8::Date>()->ValueOf();
    if (!std::isfinite(ms)) return entity::Dynamic();
    v8::Local<v8::Value> iso;
    v8::Local<v8::Value> fn;
    if (value.As<v8::Object>()->Get(context, newString(isolate, "toISOString")).ToLocal(&fn) && fn->IsFunction() &&
        fn.As<v8::Function>()->Call(context, value, 0, nullptr).ToLocal(&iso)) {
      return entity::Dynamic::Text(ToUtf8(isolate, iso));
    }
    return errors::New("date conversion failed");
  }
  if (value->IsArrayBufferView()) {
    auto view = value.As<v8::ArrayBufferView>();
    entity::Bytes bytes(view->ByteLength());
    if (!bytes.empty()) view->CopyContents(bytes.data(), bytes.size());
    return entity::Dynamic::FromBytes(std::move(bytes));
  }
  if (value->IsArrayBuffer()) {
    auto store = value.As<v8::ArrayBuffer>()->GetBackingStore();
    const auto* data = static_cast<const uint8_t*>(store->Data());
    return entity::Dynamic::FromBytes(entity::Bytes(data, data + store->ByteLength()));
  }
  if (value->IsProxy()) {
    // A proxy of an array counts as an array (Array.isArray looks through
    // proxies); its length and elements are read through its traps.
    v8::Local<v8::Value> target = value;
    while (target->IsProxy()) target = target.As<v8::Proxy>()->GetTarget();
    if (target->IsArray()) {
      auto object = value.As<v8::Object>();
      v8::Local<v8::Value> length;
      if (!object->Get(context, newString(isolate, "length")).ToLocal(&length) || !length->IsUint32()) {
        return errors::New("reading an array element failed");
      }
      uint32_t n = length.As<v8::Uint32>()->Value();
      if (n > kMaxConvertedValues) return errors::New(kTooMany);
      entity::DynamicList list;
      list.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        v8::Local<v8::Value> item;
        if (!object->Get(context, i).ToLocal(&item)) return errors::New("reading an array element failed");
        ASSIGN_OR_RETURN(entity::Dynamic native, toNative(isolate, context, item, depth + 1));
        list.push_back(std::move(native));
      }
      return entity::Dynamic::List(std::move(list));
    }
  }
  if (value->IsArray()) {
    auto array = value.As<v8::Array>();
    entity::DynamicList list;
    uint32_t n = array->Length();
    if (n > kMaxConvertedValues) return errors::New(kTooMany);
    list.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      v8::Local<v8::Value> item;
      if (!array->Get(context, i).ToLocal(&item)) return errors::New("reading an array element failed");
      ASSIGN_OR_RETURN(entity::Dynamic native, toNative(isolate, context, item, depth + 1));
      list.push_back(std::move(native));
    }
    return entity::Dynamic::List(std::move(list));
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
      ASSIGN_OR_RETURN(entity::Dynamic native, toNative(isolate, context, item, depth + 1));
      map.insert_or_assign(ToUtf8(isolate, key), std::move(native));
    }
    return entity::Dynamic::Map(std::move(map));
  }
  return entity::Dynamic();
}

void appendJson(std::string& out, const entity::Dynamic& v);

std::string scalarText(const entity::Dynamic& v) {
  using entity::Kind;
  switch (v.kind()) {
    case Kind::kAbsent: return "null";
    case Kind::kFlag: return v.flag() ? "true" : "false";
    case Kind::kFloat32: return fmt::format("{}", v.float32());
    case Kind::kFloat64: return fmt::format("{}", v.float64());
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
// lookups. Plain arrays and objects are therefore walked by a small script
// function (compiled with the runtime, reachable only from native code), which
// lays the values out as a flat run of tokens and hands them to the native
// sink as call arguments, a few thousand at a time; reading an argument costs
// next to nothing. The tokens:
//
//   a string, number or boolean       that value
//   undefined                         absent (also null, functions, symbols)
//   kList, n, <n items>               a list
//   kMap, n, <n times: key, item>     a map of own enumerable string keys
//   kOther, value                     any other value (dates, typed arrays,
//                                     buffers, boxed primitives, BigInt,
//                                     class instances), converted by toNative
//                                     at its depth
//
// kList, kMap and kOther are marker objects private to the walker. Arrays
// (Array.isArray) are walked as lists, objects whose prototype is
// Object.prototype or null as maps; every other object (dates, typed arrays,
// buffers, boxed primitives, class instances) goes to toNative, which
// decides natively in its own order, so both paths give the same values and
// errors. Proxies are walked like their targets: a proxy of an array as a
// list, other proxies as maps when they report a plain prototype. The walker holds its own references to the built-ins it uses, so
// scripts that replace those globals do not change the conversion.
constexpr const char* kWalkerSource = R"JS((function (sink, keys, apply, isArray, getProto, objectProto, list, map, other, done, deep, maxDepth) {
  'use strict';
  var tooDeep = {};
  var stopped = {};
  var batch = 4096;
  var buf = [];
  var n = 0;
  function flush() {
    var ok = apply(sink, undefined, buf);
    buf = [];
    n = 0;
    if (!ok) throw stopped;
  }
  // 1: a list, 2: a map, 0: left to the native side.
  function kindOf(v) {
    if (isArray(v)) return 1;
    // The inherited accessor first: it is fast, where getPrototypeOf goes
    // through the engine's runtime. Anything else asks getPrototypeOf.
    if (v.__proto__ === objectProto) return 2;
    var p = getProto(v);
    return p === objectProto || p === null ? 2 : 0;
  }
  function walk(v, depth) {
    if (n >= batch) flush();
    switch (typeof v) {
      case 'string': case 'number': case 'boolean': case 'undefined': buf[n++] = v; return;
      case 'object': if (v === null) { buf[n++] = undefined; return; } break;
      case 'bigint': buf[n++] = other; buf[n++] = v; return;
      default: buf[n++] = undefined; return;
    }
    var kind = kindOf(v);
    if (kind === 0) { buf[n++] = other; buf[n++] = v; return; }
    if (depth >= maxDepth) throw tooDeep;
    if (kind === 1) {
      var len = v.length;
      buf[n++] = list;
      buf[n++] = len;
      for (var i = 0; i < len; i++) walk(v[i], depth + 1);
      return;
    }
    var names = keys(v);
    buf[n++] = map;
    buf[n++] = names.length;
    for (var j = 0; j < names.length; j++) {
      if (n >= batch) flush();
      var name = names[j];
      buf[n++] = name;
      walk(v[name], depth + 1);
    }
  }
  // With a function, calls it first (this undefined, one argument) and
  // converts its result: one entry into the engine instead of two.
  return function (fn, arg, v) {
    if (fn !== undefined) v = fn(arg);
    if (typeof v !== 'object' || v === null || kindOf(v) === 0) return v;
    buf = [];
    n = 0;
    try {
      walk(v, 0);
      if (n > 0) flush();
      return done;
    } catch (e) {
      buf = [];
      n = 0;
      if (e === tooDeep) return deep;
      if (e === stopped) return done;
      throw e;
    }
  };
}))JS";

void sinkTokens(const v8::FunctionCallbackInfo<v8::Value>& info) {
  WalkBuilder* builder = Runtime::From(info.GetIsolate())->walk();
  info.GetReturnValue().Set(builder != nullptr && builder->Feed(info));
}

}  // namespace

void WalkBuilder::Begin(v8::Isolate* isolate, v8::Local<v8::Context> context, const WalkMarkers& markers) {
  isolate_ = isolate;
  context_ = context;
  markers_ = markers;
  expect_ = Expect::kValue;
  open_map_ = false;
  depth_ = 0;
  root_ = entity::Dynamic();
  done_ = false;
  values_ = 0;
  error_ = errors::Error();
}

bool WalkBuilder::Feed(const v8::FunctionCallbackInfo<v8::Value>& info) {
  // The remembered keys are handles into this batch's arguments.
  key_count_ = 0;
  key_next_ = 0;
  for (int i = 0, n = info.Length(); i < n && error_.ok(); ++i) token(info[i]);
  return error_.ok();
}

void WalkBuilder::fail(errors::Error error) {
  if (error_.ok()) error_ = std::move(error);
}

const std::string& WalkBuilder::keyText(v8::Local<v8::String> name) {
  // Objects of one shape repeat the same (interned) key strings, so a key is
  // usually one of the last few seen; values copied from one place (an id
  // put into every point) are one string too.
  for (size_t i = 0; i < key_count_; ++i) {
    if (keys_[i].name == name) return keys_[i].text;
  }
  KeySeen& slot = keys_[key_next_];
  key_next_ = (key_next_ + 1) % keys_.size();
  if (key_count_ < keys_.size()) ++key_count_;
  slot.name = name;
  slot.text = StringText(isolate_, name);
  return slot.text;
}

void WalkBuilder::token(v8::Local<v8::Value> t) {
  switch (expect_) {
    case Expect::kCount: {
      expect_ = Expect::kValue;
      if (!t->IsUint32()) return fail(errors::New("converting the result failed"));
      uint32_t count = t.As<v8::Uint32>()->Value();
      if (depth_ == stack_.size()) stack_.emplace_back();
      Frame& frame = stack_[depth_++];
      frame.is_map = open_map_;
      frame.have_key = false;
      frame.left = count;
      // The count is the script's; the reservation must not trust it.
      if (!frame.is_map) frame.list.reserve(std::min<uint32_t>(count, 1024));
      if (count == 0) close();
      return;
    }
    case Expect::kOther: {
      expect_ = Expect::kValue;
      errors::Result<entity::Dynamic> native = toNative(isolate_, context_, t, static_cast<int>(depth_));
      if (!native.ok()) return fail(std::move(native).error());
      return place(std::move(native).value());
    }
    case Expect::kValue: break;
  }
  if (t->IsString()) {
    if (depth_ > 0) {
      Frame& top = stack_[depth_ - 1];
      if (top.is_map && !top.have_key) {
        top.key = keyText(t.As<v8::String>());
        top.have_key = true;
        return;
      }
    }
    return place(entity::Dynamic::Text(StringText(isolate_, t.As<v8::String>())));
  }
  if (depth_ > 0 && stack_[depth_ - 1].is_map && !stack_[depth_ - 1].have_key) {
    return fail(errors::New("converting the result failed"));
  }
  if (t->IsInt32()) return place(entity::Dynamic::Int(t.As<v8::Int32>()->Value()));
  if (t->IsNumber()) return place(numberValue(t.As<v8::Number>()->Value()));
  if (t->IsBoolean()) return place(entity::Dynamic::Flag(t->IsTrue()));
  if (t->IsUndefined()) return place(entity::Dynamic());
  if (t == markers_.list || t == markers_.map) {
    open_map_ = t == markers_.map;
    expect_ = Expect::kCount;
    return;
  }
  if (t == markers_.other) {
    expect_ = Expect::kOther;
    return;
  }
  fail(errors::New("converting the result failed"));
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
  if (!error_.ok()) return error_;
  if (!done_ || depth_ != 0 || expect_ != Expect::kValue) return errors::New("converting the result failed");
  return std::move(root_);
}

errors::Result<v8::Local<v8::Function>> NewWalker(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                  const WalkMarkers& markers) {
  auto member = [&](v8::Local<v8::Value> holder, const char* name, v8::Local<v8::Value>* out) {
    return holder->IsObject() && holder.As<v8::Object>()->Get(context, newString(isolate, name)).ToLocal(out);
  };
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> factory;
  v8::Local<v8::Function> sink;
  v8::Local<v8::Value> object, keys, reflect, apply, array, is_array, get_proto, object_proto, walker;
  auto global = context->Global();
  if (!v8::Script::Compile(context, newString(isolate, kWalkerSource)).ToLocal(&script) ||
      !script->Run(context).ToLocal(&factory) || !factory->IsFunction() ||
      !v8::Function::New(context, sinkTokens).ToLocal(&sink) || !member(global, "Object", &object) ||
      !member(object, "keys", &keys) || !member(object, "getPrototypeOf", &get_proto) ||
      !member(object, "prototype", &object_proto) || !member(global, "Reflect", &reflect) ||
      !member(reflect, "apply", &apply) || !member(global, "Array", &array) || !member(array, "isArray", &is_array)) {
    return errors::New("compiling the result walker failed");
  }
  v8::Local<v8::Value> argv[] = {sink,         keys,        apply,         is_array,     get_proto,
                                 object_proto, markers.list, markers.map,  markers.other, markers.done,
                                 markers.deep, v8::Integer::New(isolate, kMaxDepth)};
  if (!factory.As<v8::Function>()->Call(context, v8::Undefined(isolate), 12, argv).ToLocal(&walker) ||
      !walker->IsFunction()) {
    return errors::New("compiling the result walker failed");
  }
  return walker.As<v8::Function>();
}

errors::Result<entity::Dynamic> WalkedResult(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                             const WalkMarkers& markers, WalkBuilder& builder,
                                             v8::Local<v8::Value> outcome) {
  if (outcome == markers.done) return builder.Finish();
  if (outcome == markers.deep) return errors::New(kTooDeep);
  return toNative(isolate, context, outcome, 0);
}

std::string StringText(v8::Isolate* isolate, v8::Local<v8::String> s) {
  const int length = s->Length();
  // Short Latin-1 strings (keys, tags, most values) in one engine call: copy
  // the characters and widen the few above 0x7F.
  constexpr int kShort = 256;
  if (length <= kShort && s->IsOneByte()) {
    uint8_t chars[kShort];
    s->WriteOneByte(isolate, chars, 0, length, v8::String::NO_NULL_TERMINATION);
    uint8_t high = 0;
    for (int i = 0; i < length; ++i) high |= chars[i];
    if (high < 0x80) return std::string(reinterpret_cast<const char*>(chars), static_cast<size_t>(length));
    std::string out;
    out.reserve(static_cast<size_t>(length) * 2);
    for (int i = 0; i < length; ++i) {
      uint8_t c = chars[i];
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return out;
  }
  // Short two-byte strings: copy the UTF-16 units and encode them here, as
  // the engine does (an unpaired surrogate becomes its own three bytes).
  if (length <= kShort) {
    uint16_t units[kShort];
    s->Write(isolate, units, 0, length, v8::String::NO_NULL_TERMINATION);
    char bytes[kShort * 3];
    size_t n = 0;
    for (int i = 0; i < length; ++i) {
      uint32_t c = units[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
      }
      if (c < 0x80) {
        bytes[n++] = static_cast<char>(c);
      } else if (c < 0x800) {
        bytes[n++] = static_cast<char>(0xC0 | (c >> 6));
        bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        bytes[n++] = static_cast<char>(0xE0 | (c >> 12));
        bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
      } else {
        bytes[n++] = static_cast<char>(0xF0 | (c >> 18));
        bytes[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return std::string(bytes, n);
  }
  std::string out(static_cast<size_t>(s->Utf8Length(isolate)), '\0');
  s->WriteUtf8(isolate, out.data(), static_cast<int>(out.size()), nullptr, v8::String::NO_NULL_TERMINATION);
  return out;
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
                                         v8::Local<v8::Value> value) {
  return toNative(isolate, context, value, 0);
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
      const entity::Bytes& bytes = v.bytes();
      auto buffer = v8::ArrayBuffer::New(isolate, bytes.size());
      if (!bytes.empty()) std::memcpy(buffer->GetBackingStore()->Data(), bytes.data(), bytes.size());
      return v8::Uint8Array::New(buffer, 0, bytes.size());
    }
    case Kind::kList: {
      const entity::DynamicList& list = v.list();
      auto array = v8::Array::New(isolate, static_cast<int>(list.size()));
      for (size_t i = 0; i < list.size(); ++i) {
        array->CreateDataProperty(context, static_cast<uint32_t>(i), ToScript(isolate, context, list[i])).FromMaybe(false);
      }
      return array;
    }
    case Kind::kMap: {
      auto object = v8::Object::New(isolate);
      for (const auto& [key, item] : v.map()) {
        object->CreateDataProperty(context, newString(isolate, key), ToScript(isolate, context, item)).FromMaybe(false);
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
