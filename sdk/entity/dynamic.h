#ifndef SDK_ENTITY_DYNAMIC_H_
#define SDK_ENTITY_DYNAMIC_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace entity {

class Dynamic;

using Bytes = std::vector<std::uint8_t>;
using DynamicList = std::vector<Dynamic>;
// Map members are kept sorted by key, which is also the order they are
// written in JSON.
using DynamicMap = std::map<std::string, Dynamic, std::less<>>;

// The kind of value a Dynamic holds.
enum class Kind : std::uint8_t {
  kAbsent,
  kFlag,
  kInt,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kText,
  kBytes,
  kList,
  kMap,
  kReference,
};

// The name of a kind as used in error texts ("int8", "float64", "string",
// "bool", ...).
std::string_view KindName(Kind kind);

// Dynamic is a tagged value: absent, a flag, one of the integer or float
// widths, text, bytes, a list, a map or a reference to another value.
//
// Scalars are stored inline (no allocation). Text, bytes, lists, maps and
// references share one immutable heap block, so copying any Dynamic costs at
// most a reference-count increment. A Dynamic never changes after it is
// built. Thread-safe: a Dynamic may be read from many threads at once.
class Dynamic {
 public:
  // The absent value.
  Dynamic() = default;

  static Dynamic Flag(bool v);
  static Dynamic Int(std::int64_t v);
  static Dynamic Int8(std::int8_t v);
  static Dynamic Int16(std::int16_t v);
  static Dynamic Int32(std::int32_t v);
  static Dynamic Int64(std::int64_t v);
  static Dynamic Uint(std::uint64_t v);
  static Dynamic Uint8(std::uint8_t v);
  static Dynamic Uint16(std::uint16_t v);
  static Dynamic Uint32(std::uint32_t v);
  static Dynamic Uint64(std::uint64_t v);
  static Dynamic Float32(float v);
  static Dynamic Float64(double v);
  static Dynamic Text(std::string v);
  static Dynamic FromBytes(Bytes v);
  static Dynamic List(DynamicList v);
  static Dynamic Map(DynamicMap v);
  // A reference to `target`.
  static Dynamic Reference(Dynamic target);
  // A reference that refers to nothing.
  static Dynamic NullReference();

  Kind kind() const { return kind_; }
  bool is_absent() const { return kind_ == Kind::kAbsent; }
  bool is_signed() const { return kind_ >= Kind::kInt && kind_ <= Kind::kInt64; }
  bool is_unsigned() const { return kind_ >= Kind::kUint && kind_ <= Kind::kUint64; }
  bool is_integer() const { return is_signed() || is_unsigned(); }
  bool is_float() const { return kind_ == Kind::kFloat32 || kind_ == Kind::kFloat64; }

  // Typed access. Each accessor requires the matching kind (checked by
  // assert); callers switch on kind() first.
  bool flag() const;
  // Any signed kind, widened to 64 bits.
  std::int64_t int_value() const;
  // Any unsigned kind, widened to 64 bits.
  std::uint64_t uint_value() const;
  float float32() const;
  double float64() const;
  const std::string& text() const;
  const Bytes& bytes() const;
  const DynamicList& list() const;
  const DynamicMap& map() const;
  // The referred value, or nullptr for a reference to nothing.
  const Dynamic* referent() const;

  // Same kind and equal content (floats compare as floats, so NaN != NaN).
  friend bool operator==(const Dynamic& a, const Dynamic& b);

 private:
  struct Heap;

  Kind kind_ = Kind::kAbsent;
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    float f32;
    double f64;
  } scalar_{};
  std::shared_ptr<const Heap> heap_;
};

}  // namespace entity

#endif  // SDK_ENTITY_DYNAMIC_H_
