// Conversion of values between scripts and native code.

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "jsvm/internal/runtime.h"

namespace jsvm::internal {
namespace {

// Deep enough for any sensible payload; stops cycles and runaway nesting
// before they exhaust the native stack.
constexpr int kMaxDepth = 64;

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
  if (depth >= kMaxDepth) return errors::New("value nests too deeply to convert (a cycle?)");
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

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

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
    case Kind::kText: appendJsonString(out, v.text()); return;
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
        appendJsonString(out, key);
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

}  // namespace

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
