/*
 * Computes reflected CRCs a byte at a time and offers them to scripts as functions on a global crc
 * object. AttachCrc fills that object with instances of the checksum template; a call checks its
 * arguments, reduces the polynomial to 64 bits, fetches the bytes and runs the CRC for its Kind.
 * All four CRCs share the update loop and differ in register width, table and final XOR. Those
 * with a chosen polynomial reach their table cache through the isolate's Runtime, while the Modbus
 * one needs no runtime state.
 */
#include "jsvm/crc.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "jsvm/internal/runtime.h"

namespace jsvm {
namespace {

// The CRC-16/MODBUS table (reflected polynomial 0xA001), fixed at compile
// time: 0x0000, 0xC0C1, 0xC181, 0x0140, ...
constexpr std::array<uint16_t, 256> makeModbusTab() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t r = static_cast<uint16_t>(i);
    // Index 0x80 shifts seven times before its 1 bit drops out, so entry 0x80 is 0xA001 itself.
    for (int k = 0; k < 8; ++k) r = (r & 1) ? static_cast<uint16_t>((r >> 1) ^ 0xA001) : static_cast<uint16_t>(r >> 1);
    t[i] = r;
  }
  return t;
}
constexpr std::array<uint16_t, 256> crcModbusTab = makeModbusTab();
static_assert(crcModbusTab[1] == 0xC0C1 && crcModbusTab[2] == 0xC181 && crcModbusTab[3] == 0x0140);

template <class T, class Table>
T update(T reg, std::span<const uint8_t> data, const Table& table) {
  // The low register byte, XORed with the input, picks the entry, and the other bytes move down.
  // With the Modbus table, register 0xFFFF and byte 0x01 pick entry 0xFE (0x8081), and XOR with
  // 0x00FF gives 0x807E. Empty data leaves the register as it was.
  for (uint8_t b : data) reg = static_cast<T>(table[(reg ^ b) & 0xFF] ^ (reg >> 8));
  return reg;
}

}  // namespace

uint16_t Crc16::Checksum(std::span<const uint8_t> data, uint16_t poly) {
  return update<uint16_t>(0xFFFF, data, tabs_.computeIfAbsent(poly));
}

uint32_t Crc32::Checksum(std::span<const uint8_t> data, uint32_t poly) {
  // For empty data the two XORs cancel and the result is 0, whereas Crc16 returns 0xFFFF.
  return update<uint32_t>(0xFFFFFFFFu, data, tabs_.computeIfAbsent(poly)) ^ 0xFFFFFFFFu;
}

uint64_t Crc64::Checksum(std::span<const uint8_t> data, uint64_t poly) {
  return update<uint64_t>(~uint64_t{0}, data, tabs_.computeIfAbsent(poly)) ^ ~uint64_t{0};
}

uint16_t CrcModbus::Checksum(std::span<const uint8_t> data) { return update<uint16_t>(0xFFFF, data, crcModbusTab); }

namespace internal {
namespace {

enum class Kind { k16, k32, k64, kModbus };

// The polynomial as an unsigned 64-bit pattern: integers are taken as the
// interpreter truncates them to a signed 64-bit integer; numbers from 2^63
// up to 2^64 keep their (rounded) unsigned value, and a BigInt gives its low
// 64 bits exactly, so a script can pass 0xC96C5795D7870F42n.
uint64_t polynomial(v8::Local<v8::Context> context, v8::Local<v8::Value> v) {
  if (v->IsBigInt()) return v.As<v8::BigInt>()->Uint64Value();
  // This conversion can run script code, such as an object's valueOf; if it throws, the polynomial
  // becomes 0.
  double d = v->NumberValue(context).FromMaybe(0);
  if (!std::isfinite(d)) return 0;
  d = std::trunc(d);
  constexpr double k2p63 = 9223372036854775808.0;
  // The range tests come before the casts because converting an out-of-range double to an integer
  // is undefined in C++. -1 becomes all ones, and 2^64 or more falls through to 0.
  if (d >= -k2p63 && d < k2p63) return static_cast<uint64_t>(static_cast<int64_t>(d));
  if (d >= k2p63 && d < 2 * k2p63) return static_cast<uint64_t>(d);
  return 0;
}

template <Kind kKind>
void checksum(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  Runtime* rt = Runtime::From(isolate);
  rt->AssertCallLockHeld();
  v8::Local<v8::Value> data = info.Length() > 0 ? info[0] : v8::Local<v8::Value>(v8::Undefined(isolate));
  if (!IsBuffer(isolate, context, data)) {
    auto value_text = ValueText(isolate, context, data);
    std::string text = value_text.ok() ? *std::move(value_text) : ToCappedUtf8(isolate, data);
    rt->Abort(fmt::format("data 参数不是有效的 Buffer 对象, {}", text));
    return;
  }
  uint64_t poly = 0;
  // The Modbus variant ignores a second argument.
  if constexpr (kKind != Kind::kModbus) {
    v8::Local<v8::Value> p = info.Length() > 1 ? info[1] : v8::Local<v8::Value>(v8::Undefined(isolate));
    if (p->IsNullOrUndefined() || (p->IsNumber() && std::isnan(p.As<v8::Number>()->Value()))) {
      rt->Abort("无效的二项式");
      return;
    }
    poly = polynomial(context, p);
    // The script may have been terminated while the polynomial was converted.
    if (isolate->IsExecutionTerminating()) return;
  }
  // Fetched after the conversion, so the bytes reflect any change that a valueOf made to the
  // buffer.
  auto bytes = BufferToBytes(isolate, context, data);
  if (!bytes.ok()) {
    rt->Abort(bytes.error().message());
    return;
  }
  double result = 0;
  switch (kKind) {
    // Only the low 16 bits count: 0x1A001 selects the same table as 0xA001.
    case Kind::k16: result = rt->crc16().Checksum(*bytes, static_cast<uint16_t>(poly)); break;
    case Kind::k32: result = rt->crc32().Checksum(*bytes, static_cast<uint32_t>(poly)); break;
    // A double holds every integer only up to 2^53, so larger results can reach the script
    // rounded.
    case Kind::k64: result = static_cast<double>(rt->crc64().Checksum(*bytes, poly)); break;
    case Kind::kModbus: result = CrcModbus::Checksum(*bytes); break;
  }
  info.GetReturnValue().Set(v8::Number::New(isolate, result));
}

}  // namespace

void AppendCrcReferences(std::vector<intptr_t>& refs) {
  // A callback added to kFunctions in AttachCrc needs an entry here too. V8 finds external
  // references by index, so a list used for snapshots must keep the same order when creating and
  // loading.
  refs.push_back(reinterpret_cast<intptr_t>(&checksum<Kind::k16>));
  refs.push_back(reinterpret_cast<intptr_t>(&checksum<Kind::k32>));
  refs.push_back(reinterpret_cast<intptr_t>(&checksum<Kind::k64>));
  refs.push_back(reinterpret_cast<intptr_t>(&checksum<Kind::kModbus>));
}

// The caller must have a HandleScope open and the context entered. Exceptions caught by try_catch
// become the returned error's text; after a failure, crc may stay on the global object with only
// some functions set.
errors::Error AttachCrc(v8::Isolate* isolate, v8::Local<v8::Context> context) {
  auto str = [&](std::string_view s) { return NewString(isolate, s); };
  v8::TryCatch try_catch(isolate);
  auto crc = v8::Object::New(isolate);
  if (!context->Global()->Set(context, str("crc"), crc).FromMaybe(false)) {
    return errors::Errorf("添加脚本执行器内置对象 crc 失败, {}", ToUtf8(isolate, try_catch.Exception()));
  }
  const std::pair<const char*, v8::FunctionCallback> kFunctions[] = {
      {"checksum16", checksum<Kind::k16>},
      {"checksum32", checksum<Kind::k32>},
      {"checksum64", checksum<Kind::k64>},
      {"checksumModbus", checksum<Kind::kModbus>},
  };
  for (const auto& [name, callback] : kFunctions) {
    v8::Local<v8::Function> f;
    if (!v8::Function::New(context, callback).ToLocal(&f) || !crc->Set(context, str(name), f).FromMaybe(false)) {
      return errors::Errorf("添加脚本执行器内置函数 crc.{} 失败, {}", name, ToUtf8(isolate, try_catch.Exception()));
    }
  }
  return errors::Error();
}

}  // namespace internal
}  // namespace jsvm
