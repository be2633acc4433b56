/*
 * Checks the Dynamic value type: a scalar keeps its kind through copying, a copied list shares
 * storage with its source, and equality looks at the kind as well as the value. Each test builds
 * its own values, so none depends on another having run.
 */
#include "sdk/entity/dynamic.h"

#include <gtest/gtest.h>

#include "sdk/entity/entity.h"

namespace entity {
namespace {

TEST(DynamicTest, ScalarsKeepKindAndValue) {
  struct Case {
    Dynamic value;
    Kind kind;
    std::string_view name;
  };
  const Case kCases[] = {
      {Dynamic(), Kind::kAbsent, "nil"},
      {Dynamic::Flag(true), Kind::kFlag, "bool"},
      {Dynamic::Int(-5), Kind::kInt, "int"},
      {Dynamic::Int8(-128), Kind::kInt8, "int8"},
      {Dynamic::Int16(7), Kind::kInt16, "int16"},
      {Dynamic::Int32(7), Kind::kInt32, "int32"},
      {Dynamic::Int64(7), Kind::kInt64, "int64"},
      {Dynamic::Uint(7), Kind::kUint, "uint"},
      {Dynamic::Uint8(255), Kind::kUint8, "uint8"},
      {Dynamic::Uint16(7), Kind::kUint16, "uint16"},
      {Dynamic::Uint32(7), Kind::kUint32, "uint32"},
      {Dynamic::Uint64(~0ULL), Kind::kUint64, "uint64"},
      {Dynamic::Float32(0.1f), Kind::kFloat32, "float32"},
      {Dynamic::Float64(0.1), Kind::kFloat64, "float64"},
      {Dynamic::Text("a"), Kind::kText, "string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.kind(), c.kind);
    EXPECT_EQ(KindName(c.value.kind()), c.name);
    Dynamic copy = c.value;
    EXPECT_EQ(copy, c.value);
  }
  // The table compares kinds and copies only. These read the stored values back, with integers at
  // the edge of their widths, where truncation or a wrong sign would show.
  EXPECT_EQ(Dynamic::Int8(-128).int_value(), -128);
  EXPECT_EQ(Dynamic::Uint64(~0ULL).uint_value(), ~0ULL);
  EXPECT_EQ(Dynamic::Float32(0.1f).float32(), 0.1f);
}

TEST(DynamicTest, CompoundValuesShareStorage) {
  Dynamic list = Dynamic::List({Dynamic::Int(1), Dynamic::Text("x")});
  Dynamic copy = list;
  // Equal addresses prove the sharing; equal contents would also hold for a deep copy.
  EXPECT_EQ(&copy.list(), &list.list());
  DynamicMap m{{"b", Dynamic::Int(2)}, {"a", Dynamic::Int(1)}};
  Dynamic map = Dynamic::Map(m);
  EXPECT_EQ(map.map().begin()->first, "a");
  Dynamic ref = Dynamic::Reference(Dynamic::Float64(3.25));
  ASSERT_NE(ref.referent(), nullptr);
  EXPECT_EQ(ref.referent()->float64(), 3.25);
  EXPECT_EQ(Dynamic::NullReference().referent(), nullptr);
  EXPECT_NE(ref, Dynamic::NullReference());
  EXPECT_EQ(Dynamic::FromBytes({1, 2}).bytes(), (Bytes{1, 2}));
  // The number is the same but the kind differs, so the two are unequal.
  EXPECT_NE(Dynamic::Int(1), Dynamic::Int64(1));
}

TEST(DynamicTest, ScalarsAreSmall) {
  // A compile-time bound: growing Dynamic past 32 bytes breaks the build here.
  static_assert(sizeof(Dynamic) <= 32);
  Command c;
  c.Command = {1, 2};
  EXPECT_EQ(c.Command.size(), 2u);
}

}  // namespace
}  // namespace entity
