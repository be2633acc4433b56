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
//                                     proxies), converted by toNative at its
//                                     depth
//
// kList, kMap and kOther are marker objects private to the walker. Which
// objects count as plain is decided natively (objectKind), in the order
// toNative tests, so both paths give the same values and errors. The walker
// holds its own references to Object.keys and Reflect.apply, so scripts that
// replace those globals do not change the conversion.
constexpr const char* kWalkerSource = R"JS((function (sink, classify, keys, apply, list, map, other, done, deep, maxDepth) {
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
  function walk(v, depth) {
    if (n >= batch) flush();
    switch (typeof v) {
      case 'string': case 'number': case 'boolean': case 'undefined': buf[n++] = v; return;
      case 'object': if (v === null) { buf[n++] = undefined; return; } break;
      case 'bigint': buf[n++] = other; buf[n++] = v; return;
      default: buf[n++] = undefined; return;
    }
    var kind = classify(v);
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
    if (fn !== undefined) v = apply(fn, undefined, [arg]);
    if (typeof v !== 'object' || v === null || classify(v) === 0) return v;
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

// 0: convert with toNative; 1: a plain array; 2: an object read through its
// own enumerable string keys. Mirrors the order of the tests in toNative.
int objectKind(v8::Local<v8::Value> value) {
  if (!value->IsObject() || value->IsFunction() || value->IsNumberObject() || value->IsStringObject() ||
      value->IsBooleanObject() || value->IsDate() || value->IsArrayBufferView() || value->IsArrayBuffer() ||
      value->IsProxy()) {
    return 0;
  }
  return value->IsArray() ? 1 : 2;
}

void classifyObject(const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(info.Length() > 0 ? objectKind(info[0]) : 0);
}

void sinkTokens(const v8::FunctionCallbackInfo<v8::Value>& info) {
  WalkBuilder* builder = Runtime::From(info.GetIsolate())->walk();
  info.GetReturnValue().Set(builder != nullptr && builder->Feed(info));
}

}  // namespace

WalkBuilder::WalkBuilder(v8::Isolate* isolate, v8::Local<v8::Context> context, const WalkMarkers& markers)
    : isolate_(isolate), context_(context), markers_(markers) {}

bool WalkBuilder::Feed(const v8::FunctionCallbackInfo<v8::Value>& info) {
  for (int i = 0; i < info.Length() && error_.ok(); ++i) token(info[i]);
  return error_.ok();
}

void WalkBuilder::fail(errors::Error error) {
  if (error_.ok()) error_ = std::move(error);
}

void WalkBuilder::token(v8::Local<v8::Value> t) {
  switch (expect_) {
    case Expect::kCount: {
      expect_ = Expect::kValue;
      if (!t->IsUint32()) return fail(errors::New("converting the result failed"));
      Frame frame;
      frame.is_map = open_map_;
      frame.left = t.As<v8::Uint32>()->Value();
      // The count is the script's; the reservation must not trust it.
      if (!frame.is_map) frame.list.reserve(std::min<uint32_t>(frame.left, 1024));
      stack_.push_back(std::move(frame));
      if (stack_.back().left == 0) close();
      return;
    }
    case Expect::kOther: {
      expect_ = Expect::kValue;
      errors::Result<entity::Dynamic> native = toNative(isolate_, context_, t, static_cast<int>(stack_.size()));
      if (!native.ok()) return fail(std::move(native).error());
      return place(std::move(native).value());
    }
    case Expect::kValue: break;
  }
  if (!stack_.empty() && stack_.back().is_map && !stack_.back().have_key) {
    if (!t->IsString()) return fail(errors::New("converting the result failed"));
    stack_.back().key = ToUtf8(isolate_, t);
    stack_.back().have_key = true;
    return;
  }
  if (t->IsString()) return place(entity::Dynamic::Text(ToUtf8(isolate_, t)));
  if (t->IsInt32()) return place(entity::Dynamic::Int(t.As<v8::Int32>()->Value()));
  if (t->IsNumber()) return place(numberValue(t.As<v8::Number>()->Value()));
  if (t->IsBoolean()) return place(entity::Dynamic::Flag(t->BooleanValue(isolate_)));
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
  if (stack_.empty()) {
    root_ = std::move(value);
    done_ = true;
    return;
  }
  Frame& top = stack_.back();
  if (top.is_map) {
    top.map.insert_or_assign(std::move(top.key), std::move(value));
    top.key.clear();
    top.have_key = false;
  } else {
    top.list.push_back(std::move(value));
  }
  if (--top.left == 0) close();
}

void WalkBuilder::close() {
  Frame top = std::move(stack_.back());
  stack_.pop_back();
  place(top.is_map ? entity::Dynamic::Map(std::move(top.map)) : entity::Dynamic::List(std::move(top.list)));
}

errors::Result<entity::Dynamic> WalkBuilder::Finish() {
  if (!error_.ok()) return error_;
  if (!done_ || !stack_.empty() || expect_ != Expect::kValue) return errors::New("converting the result failed");
  return std::move(root_);
}

errors::Result<v8::Local<v8::Function>> NewWalker(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                  const WalkMarkers& markers) {
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> factory;
  v8::Local<v8::Function> sink;
  v8::Local<v8::Function> classify;
  v8::Local<v8::Value> object;
  v8::Local<v8::Value> keys;
  v8::Local<v8::Value> reflect;
  v8::Local<v8::Value> apply;
  v8::Local<v8::Value> walker;
  auto global = context->Global();
  if (!v8::Script::Compile(context, newString(isolate, kWalkerSource)).ToLocal(&script) ||
      !script->Run(context).ToLocal(&factory) || !factory->IsFunction() ||
      !v8::Function::New(context, sinkTokens).ToLocal(&sink) ||
      !v8::Function::New(context, classifyObject).ToLocal(&classify) ||
      !global->Get(context, newString(isolate, "Object")).ToLocal(&object) || !object->IsObject() ||
      !object.As<v8::Object>()->Get(context, newString(isolate, "keys")).ToLocal(&keys) ||
      !global->Get(context, newString(isolate, "Reflect")).ToLocal(&reflect) || !reflect->IsObject() ||
      !reflect.As<v8::Object>()->Get(context, newString(isolate, "apply")).ToLocal(&apply)) {
    return errors::New("compiling the result walker failed");
  }
  v8::Local<v8::Value> argv[] = {sink,          classify,     keys,         apply,
                                 markers.list,  markers.map,  markers.other, markers.done,
                                 markers.deep,  v8::Integer::New(isolate, kMaxDepth)};
  if (!factory.As<v8::Function>()->Call(context, v8::Undefined(isolate), 10, argv).ToLocal(&walker) ||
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

std::string ToUtf8(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  if (value.IsEmpty()) return "";
  if (value->IsString()) {
    // Strings need no conversion call, hence no exception scope.
    auto s = value.As<v8::String>();
    std::string out(static_cast<size_t>(s->Utf8Length(isolate)), '\0');
    s->WriteUtf8(isolate, out.data(), static_cast<int>(out.size()), nullptr, v8::String::NO_NULL_TERMINATION);
    return out;
  }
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
    case Kind::kText: return newString(isolate, v.text());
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
