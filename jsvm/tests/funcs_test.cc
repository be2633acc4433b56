// Native helpers that read script buffers, checked against V8 values.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "jsvm/internal/runtime.h"
#include "sdk/response/response_error.h"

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

// Runs and calls convert their results through the script-side walker; the
// plain per-property conversion (ToNative) defines the rules. Both must agree
// on every kind of value, errors included.
TEST(ConversionTest, WalkedConversionMatchesToNative) {
  auto rt = Runtime::New();
  ASSERT_TRUE(rt.ok()) << rt.error().message();
  const char* const kCases[] = {
      "({i: 7, f: 20.32, s: 'x', t: true, n: null, u: undefined, l: [1, 'a'], m: {k: 'v'}})",
      "[NaN, Infinity, -Infinity, -0, 0, 2147483648, -2147483649, 9007199254740993, 1e21, 5e-324]",
      ("({d: new Date(0), bad: new Date(NaN), b: Buffer.from([1, 2]), u8: new Uint8Array([3]),"
       " ab: new ArrayBuffer(2), dv: new DataView(new ArrayBuffer(3), 1)})"),
      "({small: 5n, big: 123456789012345678901234567890n, neg: -3n})",
      "({f: function () {}, s: Symbol('x'), [Symbol('k')]: 1, arrow: () => 1})",
      "[1, , 3, undefined, null]",
      R"(({'\u8bbe\u5907': '\u63a5\u6536', lone: 'a\ud800b', pair: '\ud83d\ude00', 1: 'one', '': 'empty'}))",
      "(function () { var a = [1, 2]; a.extra = 'x'; return a; })()",
      "(function () { class P { constructor() { this.x = 1; } get y() { return 2; } } return new P(); })()",
      "({n: new Number(3.5), s: new String('s'), b: new Boolean(false), bo: Object(7n)})",
      "(function () { var o = {}; Object.defineProperty(o, 'hidden', {value: 1}); o.shown = 2; return o; })()",
      "({g: 1, get h() { return this.g + 1; }})",
      "new Proxy({a: 1}, {})",
      "new Proxy([1, 2], {})",
      "({m: new Map([[1, 2]]), set: new Set([1]), re: /x/g, e: new Error('boom')})",
      "(function () { var c = {}; c.c = c; return c; })()",
      "(function () { var l = [1]; l.push({l: l}); return {l: l}; })()",
      "(function () { class B {} var b = new B(); var o = {b: b}; b.o = o; return o; })()",
      "(function () { var v = {}; for (var i = 0; i < 65; i++) v = {v: v}; return v; })()",
      // The first way down to reach the limit decides between the two errors.
      "(function () { var d = {}; for (var i = 0; i < 70; i++) d = {d: d}; var c = [1]; c.push(c); return {a: d, b: c}; })()",
      "(function () { var d = {}; for (var i = 0; i < 70; i++) d = {d: d}; var c = [1]; c.push(c); return {a: c, b: d}; })()",
      "(function () { var v = 1; for (var i = 0; i < 63; i++) v = [v]; return v; })()",
      "(function () { var v = 1; for (var i = 0; i < 64; i++) v = [v]; return v; })()",
      "(function () { var v = {}; for (var i = 0; i < 64; i++) v = {v: v}; return v; })()",
      "(function () { var v = new Date(0); for (var i = 0; i < 64; i++) v = [v]; return v; })()",
      "(function () { var a = []; for (var i = 0; i < 10000; i++) a.push({i: i, s: 'v' + i}); return a; })()",
      // More values a batch refers to by index than one batch takes.
      "(function () { var a = []; for (var i = 0; i < 3000; i++) a.push(i % 2 ? new Date(i) : 'w'.repeat(300) + i); return a; })()",
      "(function () { var a = []; for (var i = 0; i < 3000; i++) a.push([5n ** 30n, {d: new Date(i)}]); return a; })()",
      "({big: 2n ** 5000n})",
      "({throws: 1, get bad() { throw new Error('getter') }})",
      "'plain text'",
      "42",
  };
  for (const char* source : kCases) {
    SCOPED_TRACE(source);
    auto walked = (*rt)->Run(source);
    errors::Result<entity::Dynamic> plain = errors::New("not run");
    errors::Error err = (*rt)->Inspect(source, [&](v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                   v8::Local<v8::Value> value) {
      v8::TryCatch try_catch(isolate);
      plain = ToNative(isolate, context, value);
      if (try_catch.HasCaught()) plain = errors::New("threw " + ToUtf8(isolate, try_catch.Exception()));
    });
    ASSERT_TRUE(err.ok()) << err.message();
    if (!plain.ok()) {
      ASSERT_FALSE(walked.ok());
      if (plain.error().message().rfind("threw ", 0) == 0) {
        EXPECT_EQ(walked.error().message().rfind(plain.error().message().substr(6), 0), 0u)
            << walked.error().message();
      } else {
        EXPECT_EQ(walked.error().message(), plain.error().message());
      }
      continue;
    }
    ASSERT_TRUE(walked.ok()) << walked.error().message();
    EXPECT_EQ(DefaultText(*walked), DefaultText(*plain));
    // NaN never equals itself; its case is covered by the text.
    if (std::string_view(source).find("NaN") == std::string_view::npos) {
      EXPECT_EQ(*walked, *plain);
    }
  }
}

// The watchdog may find a call past its deadline just as the call ends by
// itself. The termination it then requests must not reach the next run or
// call: here the watchdog is made to decide so from inside the call, after
// the script's last point where it could have ended.
TEST(TimeLimitTest, ALateTerminationNeverEndsTheNextCall) {
  auto rt = Runtime::New(Options{std::chrono::hours(1)});
  ASSERT_TRUE(rt.ok()) << rt.error().message();
  errors::Error installed = (*rt)->Inspect("0", [](v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                   v8::Local<v8::Value>) {
    auto expire = [](const v8::FunctionCallbackInfo<v8::Value>& info) {
      Runtime::From(info.GetIsolate())->Watch(std::numeric_limits<int64_t>::max() / 2);
    };
    v8::Local<v8::Function> fn = v8::Function::New(context, expire).ToLocalChecked();
    context->Global()->Set(context, NewString(isolate, "expire"), fn).Check();
  });
  ASSERT_TRUE(installed.ok()) << installed.message();
  ASSERT_TRUE((*rt)->Run("function late(d) { expire(); return d; }").ok());
  auto late = (*rt)->GetFunction("late");
  ASSERT_TRUE(late.ok() && late->has_value());
  for (int i = 0; i < 3; ++i) {
    // Ended by the watchdog or finished first: either is right for this one.
    auto r = (**late)->Call(entity::Dynamic::Text("x"));
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "script ran past its time limit (3600s)");
    }
    auto next = (*rt)->Run("var n = 0; for (var i = 0; i < 1e6; i++) n++; n");
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(next->int_value(), 1000000);
  }
}

// Module sources are kept for the process while they fit 32 MB in all;
// past that they are read at each load, and still load.
TEST(ModuleSourcesTest, KeptWithinTheirBudget) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("jsvm-kept-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  constexpr int kFiles = 6;
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(dir / ("m" + std::to_string(i) + ".js"))
        << "//" << std::string(size_t{7} << 20, 'x') << "\nexports.n = " << i << ";\n";
  }
  Options options;
  options.moduleFolders = {dir.string()};
  auto rt = Runtime::New(options);
  ASSERT_TRUE(rt.ok()) << rt.error().message();
  const size_t before = KeptModuleSourceBytes();
  for (int i = 0; i < kFiles; ++i) {
    auto r = (*rt)->Run("require('" + (dir / ("m" + std::to_string(i))).string() + "').n");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->int_value(), i);
  }
  EXPECT_LE(KeptModuleSourceBytes() - before, size_t{32} << 20);
  EXPECT_GE(KeptModuleSourceBytes() - before, size_t{28} << 20);
  fs::remove_all(dir);
}

// A run or call still running a grace period after its end was asked for
// is stuck in native code, where no end reaches it: the process logs a
// FATAL line naming it and ends, for its service manager to start it again.
// A native function that blocks without a point where the script can end
// stands in for such a built-in.
TEST(StuckEngineTest, TheProcessEndsNamingWhatWasStuck) {
  auto install_block = [](Runtime& rt) {
    return rt.Inspect("0", [](v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value>) {
      auto block = [](const v8::FunctionCallbackInfo<v8::Value>&) { std::this_thread::sleep_for(std::chrono::hours(1)); };
      context->Global()->Set(context, NewString(isolate, "block"), v8::Function::New(context, block).ToLocalChecked()).Check();
    });
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    std::function<void(Runtime&)> run;
    const char* want;  // a regular expression of the FATAL line
  } const kCases[] = {
      {"call past its time limit", std::chrono::milliseconds(300),
       [](Runtime& rt) {
         auto parse = rt.GetFunction("ParseHandle", "route-7");
         if (parse.ok() && parse->has_value()) (void)(**parse)->Call(entity::Dynamic::Text("x"));
       },
       "script runtime stuck in native code: ParseHandle of route-7 still runs 500ms after it was told to end"},
      {"run past its deadline", std::chrono::milliseconds(0),
       [](Runtime& rt) {
         (void)rt.Run("block()", "table-3", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 (std::chrono::steady_clock::now() + std::chrono::milliseconds(200))
                                                     .time_since_epoch())
                                                 .count());
       },
       "stuck in native code: script run of table-3 still runs 500ms"},
      {"interrupted call", std::chrono::minutes(10),
       [](Runtime& rt) {
         auto parse = rt.GetFunction("ParseHandle", "route-9");
         if (!parse.ok() || !parse->has_value()) return;
         std::thread interrupter([&rt] {
           for (;;) {
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             rt.Interrupt("superseded");
           }
         });
         interrupter.detach();
         (void)(**parse)->Call(entity::Dynamic::Text("x"));
       },
       "stuck in native code: ParseHandle of route-9 still runs 500ms"},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ::alarm(60);  // never taken for stuck
          SetStuckGraceForTesting(std::chrono::milliseconds(500));
          auto rt = Runtime::New(Options{c.limit});
          if (!rt.ok() || !install_block(**rt).ok() ||
              !(*rt)->Run("function ParseHandle(d) { block(); return d; }").ok()) {
            std::_Exit(3);
          }
          c.run(**rt);
          std::_Exit(4);  // the stuck call returned
        },
        ::testing::ExitedWithCode(1), c.want);
  }
}

}  // namespace
}  // namespace jsvm::internal
