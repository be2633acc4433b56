// Native helpers that read script buffers, checked against V8 values.
#include <gtest/gtest.h>

#include "jsvm/internal/runtime.h"
#include "sdk/errors/response_error.h"

namespace jsvm::internal {
namespace {

TEST(BufferToBytesTest, Cases) {
  auto rt = Runtime::New();
  ASSERT_TRUE(rt.ok()) << rt.error().message();
  struct Case {
    const char* source;
    bool is_buffer;
    const char* error;  // nullptr: success
    int64_t code;
    std::vector<uint8_t> bytes;
  } const kCases[] = {
      {"Buffer.from([1, 2, 3, 4]).slice(1, 3)", true, nullptr, 0, {2, 3}},
      {"Buffer.from([9])", true, nullptr, 0, {9}},
      {"Buffer.alloc(0)", true, "offset 0 或 length 0 超出 buffer 大小", 100040010, {}},
      {"new Uint8Array([1, 2])", true, "offset -1 或 length 2 超出 buffer 大小", 100040010, {}},
      {"({buffer: 1})", true, "参数格式非arrayBuffer", 100040009, {}},
      {"({buffer: new ArrayBuffer(4), offset: 2, length: 3})", true, "offset 2 或 length 3 超出 buffer 大小",
       100040010, {}},
      {"({buffer: new ArrayBuffer(4), offset: 1, length: 2})", true, nullptr, 0, {0, 0}},
      {"({})", false, "未找到buffer", 100040008, {}},
      {"5", false, "参数格式非Object", 100040007, {}},
      {"NaN", false, "参数格式非Object", 100040007, {}},
      {"null", false, "参数格式非Object", 100040007, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source);
    errors::Error err = (*rt)->Inspect(c.source, [&](v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                     v8::Local<v8::Value> value) {
      EXPECT_EQ(IsBuffer(isolate, context, value), c.is_buffer);
      auto bytes = BufferToBytes(isolate, context, value);
      if (c.error == nullptr) {
        ASSERT_TRUE(bytes.ok()) << bytes.error().message();
        EXPECT_EQ(std::vector<uint8_t>(bytes->begin(), bytes->end()), c.bytes);
      } else {
        ASSERT_FALSE(bytes.ok());
        EXPECT_EQ(bytes.error().message(), c.error);
        const auto* response = bytes.error().As<errors::ResponseError>();
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->StatusCode, 400);
        EXPECT_EQ(response->Code, c.code);
        if (c.code == 100040010) {
          ASSERT_EQ(response->Data.kind(), entity::Kind::kMap);
          EXPECT_EQ(response->Data.map().size(), 2u);
          EXPECT_TRUE(response->Data.map().count("offset") == 1 && response->Data.map().count("length") == 1);
        }
      }
    });
    EXPECT_TRUE(err.ok()) << err.message();
  }
}

}  // namespace
}  // namespace jsvm::internal
