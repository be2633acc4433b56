#include "jsvm/vm.h"

#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jsvm/crc.h"
#include "sdk/entity/json_writer.h"
#include "sdk/sync/thread.h"

namespace jsvm {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<Vm> NewVm() {
  auto vm = GetVm();
  EXPECT_TRUE(vm.ok()) << vm.error().message();
  return vm.ok() ? std::move(vm).value() : nullptr;
}

// A runtime whose `require` may load from `folder`.
std::unique_ptr<Vm> NewVmWithModules(const fs::path& folder) {
  Options options;
  options.moduleFolders = {folder.string()};
  auto vm = GetVm(options);
  EXPECT_TRUE(vm.ok()) << vm.error().message();
  return vm.ok() ? std::move(vm).value() : nullptr;
}

std::string Text(Vm& vm, const std::string& source) {
  auto v = vm.RunString(source);
  if (!v.ok()) return "error: " + v.error().message();
  if (v->kind() != entity::Kind::kText) return "not text";
  return v->text();
}

// The JSON form of a native value, for readable failure messages.
std::string Json(const entity::Dynamic& v) {
  std::string out;
  entity::JsonWriter writer(&out);
  writer.Value(v);
  return out;
}

std::string Fail(Vm& vm, const std::string& source) {
  auto v = vm.RunString(source);
  return v.ok() ? "no error" : v.error().message();
}

// The resident memory of this process, in bytes.
size_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Ends a case run in a child process: "case passed" or the problem on
// standard error, and the matching exit status.
[[noreturn]] void ExitWith(const std::string& problem) {
  std::fprintf(stderr, "%s\n", problem.empty() ? "case passed" : problem.c_str());
  std::fflush(stderr);
  std::_Exit(problem.empty() ? 0 : 1);
}

TEST(VmTest, FreshRuntimeHasTheGlobalsAndLibraries) {
  auto vm = NewVm();
  ASSERT_NE(vm, nullptr);
  struct Case {
    const char* source;
    const char* want;
  } const kCases[] = {
      {"typeof _", "function"},
      {"typeof lodash", "function"},
      {"String(_ === lodash)", "true"},
      {"typeof CryptoJS", "object"},
      {"String(CryptoJS === cryptoJs)", "true"},
      {"typeof Buffer.from", "function"},
      {"String(Buffer.from('ab').length)", "2"},
      {"typeof moment", "function"},
      {"typeof xmlJs.js2xml", "function"},
      {"String(formulajs === formulajsformulajs)", "true"},
      {"String(iconv === iconvLite)", "true"},
      {"typeof bcd.encode + typeof bcd.decode", "functionfunction"},
      {"typeof apilib.SleepMill", "function"},
      {"typeof logger.Debug + typeof logger.Info + typeof logger.Warn + typeof logger.Error",
       "functionfunctionfunctionfunction"},
      {"typeof crc.checksum16 + typeof crc.checksumModbus", "functionfunction"},
      {"typeof _state", "object"},
      {"typeof module + typeof exports + typeof define", "undefinedundefinedundefined"},
      {"String(require('console') === console)", "true"},
      {"typeof require('util').format", "function"},
      {"Object.keys(require('util')).join()", "format"},
      {"require('util').format('%s=%d %j %%', 'a', 5, {b: 1}, 'x', 2)", "a=5 {\"b\":1} % x 2"},
      {"require('util').format('100%%')", "100%%"},
      {"require('util').format('%s')", "%s"},
      {"String(formulajs.SUM([1, 2, 3]))", "6"},
      {"moment.utc(0).format('YYYY-MM-DD')", "1970-01-01"},
      {"xmlJs.js2xml({a: {_text: 'x'}}, {compact: true})", "<a>x</a>"},
      {"iconv.decode(Buffer.from([0xc4, 0xe3]), 'gbk')", "\xe4\xbd\xa0"},
      {"_.chunk([1, 2, 3], 2).length + ''", "2"},
      {"CryptoJS.MD5('abc').toString()", "900150983cd24fb0d6963f7d28e17f72"},
      // A passphrase needs random salt, which comes from crypto.getRandomValues.
      {"CryptoJS.AES.decrypt(CryptoJS.AES.encrypt('secret', 'pw').toString(), 'pw')"
       ".toString(CryptoJS.enc.Utf8)",
       "secret"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(Text(*vm, c.source), c.want);
  }
}

TEST(VmTest, StatePersistsInOneRuntimeOnly) {
  auto vm = NewVm();
  ASSERT_NE(vm, nullptr);
  ASSERT_TRUE(vm->RunString("_state.n = 1; function read() { return _state.n; }").ok());
  auto read = vm->GetFunction("read");
  ASSERT_TRUE(read.ok() && read->has_value());
  auto n = (**read)->Call(entity::Dynamic());
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(n->int_value(), 1);

  // A stored value is a converted copy: changing the original later does not
  // change it.
  EXPECT_EQ(Text(*vm, "var o = {a: 1}; _state.o = o; o.a = 2; String(_state.o.a)"), "1");
  EXPECT_EQ(Text(*vm, "Object.keys(_state).join()"), "n,o");
  EXPECT_EQ(Text(*vm, "delete _state.o; String('o' in _state) + String('n' in _state)"), "falsetrue");

  auto other = NewVm();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(Text(*other, "typeof _state.n"), "undefined");
}

// `_state` lives as long as the runtime: what it holds counts against a
// budget (kStateBudget), and a store past it ends its run or call.
TEST(VmTest, StateStaysWithinItsBudget) {
  auto vm = NewVm();
  ASSERT_NE(vm, nullptr);
  ASSERT_TRUE(vm->RunString("_state.a = 'xyz'").ok());
  EXPECT_EQ(vm->StateBytes(), 1u + 16 + 3);
  const std::string kFull = "_state is full: storing '{}' would take it past its budget of 16 MB";
  // A value alone past the budget is refused before it is copied; the
  // script's try/catch and finally cannot hold the end of the run.
  EXPECT_EQ(Fail(*vm, "_state.fin = 0; try { _state.big = Buffer.alloc(200 * 1024 * 1024) } catch (e) {}"
                      " finally { _state.fin = 1 }"),
            fmt::format(fmt::runtime(kFull), "big"));
  EXPECT_EQ(Text(*vm, "typeof _state.big + ' ' + _state.fin"), "undefined 0");
  // Values that add up past it: entries of 1 MB each, the sixteenth is one
  // too many.
  EXPECT_EQ(Fail(*vm, "for (var i = 0; i < 100; i++) _state['k' + i] = 'v'.repeat(1 << 20)"),
            fmt::format(fmt::runtime(kFull), "k15"));
  EXPECT_LE(vm->StateBytes(), kStateBudget);
  EXPECT_EQ(Text(*vm, "Object.keys(_state).length + ' ' + typeof _state.k14 + ' ' + typeof _state.k15"),
            "17 string undefined");
  // A replaced entry counts with its new value, an erased one not at all.
  EXPECT_EQ(Text(*vm, "_state.k14 = 'small'; _state.k15 = 'v'.repeat(1 << 20); _state.k15.length + ''"), "1048576");
  const size_t before = vm->StateBytes();
  ASSERT_TRUE(vm->RunString("delete _state.k0").ok());
  EXPECT_EQ(vm->StateBytes(), before - (2 + 16 + (size_t{1} << 20)));
  // Inside a call too; the runtime serves the next call.
  ASSERT_TRUE(vm->RunString("function keep(d) { _state[d] = 'w'.repeat(8 << 20); return 'kept'; }").ok());
  auto keep = vm->GetFunction("keep");
  ASSERT_TRUE(keep.ok() && keep->has_value());
  auto r = (**keep)->Call(entity::Dynamic::Text("more"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), fmt::format(fmt::runtime(kFull), "more"));
  EXPECT_EQ(Text(*vm, "_state.a"), "xyz");
}

TEST(VmTest, BcdEncodeAndDecode) {
  auto vm = NewVm();
  ASSERT_NE(vm, nullptr);
  struct Case {
    const char* source;
    const char* want;
  } const kCases[] = {
      {"bcd.encode(12345).toString('hex')", "012345"},
      {"bcd.encode(1234, 3).toString('hex')", "001234"},
      {"bcd.encode(123456, 2).toString('hex')", "3456"},
      {"String(bcd.encode(0).length)", "0"},
      {"bcd.encode(-1).toString('hex')", "4294967295"},
      {"var b = Buffer.alloc(4, 0xff); bcd.encode(99, b); b.toString('hex')", "00000099"},
      {"String(bcd.decode(Buffer.from([0x12, 0x34])))", "1234"},
      {"try { bcd.decode(Buffer.from([0x1a])); 'none' } catch (e) { e.message }", "wrong buffer"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(Text(*vm, c.source), c.want);
  }
}

TEST(VmTest, CallableStaysBoundToItsFunction) {
  auto vm = NewVm();
  ASSERT_NE(vm, nullptr);
  ASSERT_TRUE(vm->RunString("function ParseHandle(d) { return 'first ' + d; }").ok());
  auto first = vm->GetFunction("ParseHandle");
  ASSERT_TRUE(first.ok() && first->has_value());
  ASSERT_TRUE(vm->RunString("function ParseHandle(d) { return 'second ' + d; }").ok());
  auto result = (**first)->Call(entity::Dynamic::Text("x"));
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->text(), "first x");
}

TEST(VmTest, FetchingFunctions) {
  auto vm = NewVm();
  ASSERT_NE(vm, nullptr);
  ASSERT_TRUE(vm->RunString("var nothing = null; var number = 3;").ok());
  for (const char* name : {"missing", "nothing"}) {
    auto f = vm->GetFunction(name);
    ASSERT_TRUE(f.ok()) << name;
    EXPECT_FALSE(f->has_value()) << name;
  }
  EXPECT_FALSE(vm->GetFunction("number").ok());
  auto missing = vm->Get("missing");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->is_absent());
}

TEST(VmTest, ResultConversion) {
  auto vm = NewVm();
  ASSERT_NE(vm, nullptr);
  auto v = vm->RunString(
      "({i: 7, f: 20.32, s: 'x', t: true, n: null, u: undefined, l: [1, 'a'], m: {k: 'v'},"
      " b: Buffer.from([1, 2])})");
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_EQ(v->kind(), entity::Kind::kMap);
  const auto& m = v->map();
  EXPECT_EQ(m.at("i"), entity::Dynamic::Int(7));
  EXPECT_EQ(m.at("f"), entity::Dynamic::Float64(20.32));
  EXPECT_EQ(m.at("s"), entity::Dynamic::Text("x"));
  EXPECT_EQ(m.at("t"), entity::Dynamic::Flag(true));
  EXPECT_TRUE(m.at("n").is_absent());
  EXPECT_TRUE(m.at("u").is_absent());
  EXPECT_EQ(m.at("l"), entity::Dynamic::List({entity::Dynamic::Int(1), entity::Dynamic::Text("a")}));
  EXPECT_EQ(m.at("m"), entity::Dynamic::Map({{"k", entity::Dynamic::Text("v")}}));
  EXPECT_EQ(m.at("b"), entity::Dynamic::FromBytes({1, 2}));

  // A cycle fails the conversion instead of recursing without end.
  EXPECT_NE(Fail(*vm, "var c = {}; c.c = c; c"), "no error");
  EXPECT_EQ(Text(*vm, "'still usable'"), "still usable");

  // Scripts that replace the built-ins a conversion could use change nothing.
  ASSERT_TRUE(vm->RunString("Object.keys = function () { return ['x']; };"
                            "Object.getPrototypeOf = function () { return null; };"
                            "Array.isArray = function () { return false; };"
                            "Array.prototype.push = function () { throw new Error('push'); };"
                            "Reflect.apply = function () { throw new Error('apply'); };")
                  .ok());
  auto again = vm->RunString("({l: [1, 'é', '\u8bbe'], d: new Date(0), big: 5n, long: 'y'.repeat(300)})");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->map().at("l"), entity::Dynamic::List({entity::Dynamic::Int(1), entity::Dynamic::Text("\xc3\xa9"),
                                                         entity::Dynamic::Text("\xe8\xae\xbe")}));
  EXPECT_EQ(again->map().at("d"), entity::Dynamic::Text("1970-01-01T00:00:00.000Z"));
  EXPECT_EQ(again->map().at("big"), entity::Dynamic::Int(5));
  EXPECT_EQ(again->map().at("long"), entity::Dynamic::Text(std::string(300, 'y')));
}

// All scripts of a start share one runtime and its built-ins. One script
// that replaces the built-ins the result reader and the prelude call (or
// puts setters on Array.prototype) changes neither another script's
// results, nor console formatting, nor what require loads.
TEST(VmTest, ReplacedBuiltinsChangeNoOtherScriptsResults) {
  fs::path dir = fs::temp_directory_path() / fmt::format("jsvm-tamper-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "data.json") << R"({"k": [1, "two"]})";
  std::ofstream(dir / "mod.js") << "exports.twice = function (x) { return 2 * x; };\n";
  const std::string setup = fmt::format(
      "var boxed = new String('b'); var keptDate = new Date(Date.UTC(2024, 1, 29, 23, 59, 58, 7));"
      "var moduleDir = '{}';"
      "function Route(d) {{"
      "  return {{v: d, s: '\u00e9' + d + '\u8bbe', n: 1.5, big: 2 ** 40, neg: -0.25, list: [1, 'x'.repeat(300), [true]],"
      "          when: keptDate, early: new Date(-62198755200000), boxed: boxed, nested: {{a: {{b: [null]}}}}}};"
      "}}"
      "var keptBuffer = Buffer.from([1, 2, 255]);"
      "function Formatted() {{"
      "  var util = require('util');"
      "  return [util.format('%s=%d %j %% %o', 'a', 5, {{b: [1, 'q']}}, [1, {{c: \"it's\"}}]),"
      "          util.format({{k: 'v', 'bad key': [1, 2], f: function named() {{}}}}, 'x', 3),"
      "          util.format(keptDate, /ab+c/gi, keptBuffer, new Uint8Array([9, 10]), Symbol('s')),"
      "          util.format(new Error('boom').message, [undefined, null, 3]),"
      "          require(moduleDir + '/data.json'), require(moduleDir + '/mod.js').twice(21)];"
      "}}",
      dir.string());
  auto pristine = NewVmWithModules(dir);
  auto tampered = NewVmWithModules(dir);
  ASSERT_NE(pristine, nullptr);
  ASSERT_NE(tampered, nullptr);
  for (Vm* vm : {pristine.get(), tampered.get()}) ASSERT_TRUE(vm->RunString(setup).ok());
  auto route = pristine->GetFunction("Route");
  auto formatted = pristine->GetFunction("Formatted");
  auto tampered_route = tampered->GetFunction("Route");
  auto tampered_formatted = tampered->GetFunction("Formatted");
  ASSERT_TRUE(route.ok() && route->has_value() && formatted.ok() && formatted->has_value());
  ASSERT_TRUE(tampered_route.ok() && tampered_route->has_value() && tampered_formatted.ok() &&
              tampered_formatted->has_value());

  auto want = (**route)->Call(entity::Dynamic::Text("x"));
  ASSERT_TRUE(want.ok()) << want.error().message();
  EXPECT_EQ(Json(*want),
            "{\"big\":1099511627776,\"boxed\":\"b\",\"early\":\"-000001-01-01T00:00:00.000Z\","
            "\"list\":[1,\"" + std::string(300, 'x') + "\",[true]],\"n\":1.5,\"neg\":-0.25,"
            "\"nested\":{\"a\":{\"b\":[null]}},\"s\":\"\xc3\xa9x\xe8\xae\xbe\",\"v\":\"x\","
            "\"when\":\"2024-02-29T23:59:58.007Z\"}");
  auto want_texts = (**formatted)->Call(entity::Dynamic());
  ASSERT_TRUE(want_texts.ok()) << want_texts.error().message();
  EXPECT_EQ(Json(*want_texts),
            "[\"a=5 {\\\"b\\\":[1,\\\"q\\\"]} % [ 1, { c: 'it\\\\'s' } ]\","
            "\"{ k: 'v', 'bad key': [ 1, 2 ], f: [Function: named] } x 3\","
            "\"2024-02-29T23:59:58.007Z /ab+c/gi <Buffer 01 02 ff> [ 9, 10 ] Symbol(s)\","
            "\"boom [ undefined, null, 3 ]\",{\"k\":[1,\"two\"]},42]");

  ASSERT_TRUE(tampered
                  ->RunString(R"JS(
    var forged = function () { return 'forged'; };
    DataView.prototype.setFloat64 = function () {};
    DataView.prototype.setUint32 = function () {};
    String.prototype.charCodeAt = function () { return 65; };
    String.prototype.toString = forged;
    String.prototype.valueOf = forged;
    String.prototype.replace = forged;
    String.prototype.indexOf = function () { return -1; };
    String.prototype.slice = forged;
    Number.prototype.toString = forged;
    Symbol.prototype.toString = forged;
    Date.prototype.toISOString = forged;
    Date.prototype.getTime = function () { return NaN; };
    RegExp.prototype.exec = function () { return null; };
    RegExp.prototype.test = function () { return true; };
    Object.defineProperty(RegExp.prototype, 'source', {get: forged});
    Object.defineProperty(RegExp.prototype, 'flags', {get: forged});
    Array.prototype.join = forged;
    Array.prototype.push = function () { throw new Error('push'); };
    Array.prototype.indexOf = function () { return 0; };
    Array.prototype.map = function () { return ['forged']; };
    for (var i = 0; i < 8; i++) {
      Object.defineProperty(Array.prototype, i, {get: forged, set: function () {}, configurable: true});
    }
    Object.defineProperty(Object.prototype, '__proto__', {get: function () { throw new Error('proto'); }});
    Object.defineProperty(Object.getPrototypeOf(Uint8Array.prototype), 'length', {get: function () { return 0; }});
    Object.keys = function () { return ['forged']; };
    Object.getPrototypeOf = function () { return null; };
    Object.create = function () { return {forged: true}; };
    Array.isArray = function () { return false; };
    JSON.parse = function () { return {forged: true}; };
    JSON.stringify = forged;
    Math.min = function () { return 0; };
    Buffer.isBuffer = function () { return false; };
    Date[Symbol.hasInstance] = function () { return false; };
    Object.defineProperty(Error, Symbol.hasInstance, {value: function () { return true; }});
    String = forged;
    Number = forged;
    parseInt = forged;
    Function.prototype.call = function () { throw new Error('call'); };
    Function.prototype.apply = function () { throw new Error('apply'); };
    Function.prototype.bind = function () { throw new Error('bind'); };
  )JS")
                  .ok());
  auto got = (**tampered_route)->Call(entity::Dynamic::Text("x"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(Json(*got), Json(*want));
  auto got_texts = (**tampered_formatted)->Call(entity::Dynamic());
  ASSERT_TRUE(got_texts.ok()) << got_texts.error().message();
  EXPECT_EQ(Json(*got_texts), Json(*want_texts));
  fs::remove_all(dir);
}

// A call's result is encoded as JSON: a function anywhere in it cannot be,
// and the call fails with an error its caller can tell apart. A run's
// completion value and a global read as before, with functions absent.
TEST(VmTest, FunctionsInCallResultsAreNotEncodable) {
  auto vm = NewVm();
  ASSERT_NE(vm, nullptr);
  ASSERT_TRUE(vm->RunString(R"JS(
    class Holder { constructor() { this.v = 1; this.f = function () {}; } }
    var results = {
      ackWithFunction: {Ack: 'fn', f: function () {}},
      itself: function () {},
      arrow: () => 1,
      native: Math.max,
      inList: [1, [2, function () {}]],
      deepInMap: {Points: [{nodeId: 'n', tagId: 't', value: {at: {fn: parseInt}}}]},
      classInstance: [new Holder()],
      proxyOfFunction: {p: new Proxy(function () {}, {})},
      getterReturningOne: {get g() { return function () {}; }},
    };
    function Pick(name) { return results[name]; }
    function Plain() { return {Ack: 'ok', s: Symbol('s'), u: undefined, n: null}; }
    function Throws() { throw new Error('boom'); }
  )JS")
                  .ok());
  auto pick = vm->GetFunction("Pick");
  ASSERT_TRUE(pick.ok() && pick->has_value());
  for (const char* name : {"ackWithFunction", "itself", "arrow", "native", "inList", "deepInMap", "classInstance",
                           "proxyOfFunction", "getterReturningOne"}) {
    SCOPED_TRACE(name);
    auto r = (**pick)->Call(entity::Dynamic::Text(name));
    ASSERT_FALSE(r.ok()) << Json(*r);
    EXPECT_TRUE(IsNotEncodable(r.error()));
    EXPECT_EQ(r.error().message(), "script result holds a function, which cannot be encoded");
  }
  auto plain = vm->GetFunction("Plain");
  ASSERT_TRUE(plain.ok() && plain->has_value());
  auto r = (**plain)->Call(entity::Dynamic());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Json(*r), "{\"Ack\":\"ok\",\"n\":null,\"s\":null,\"u\":null}");
  auto throws = vm->GetFunction("Throws");
  ASSERT_TRUE(throws.ok() && throws->has_value());
  auto failed = (**throws)->Call(entity::Dynamic());
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(IsNotEncodable(failed.error()));

  // Runs and globals keep reading functions as absent.
  auto assigned = vm->RunString("var handler = function () {}; handler");
  ASSERT_TRUE(assigned.ok()) << assigned.error().message();
  EXPECT_TRUE(assigned->is_absent());
  auto object = vm->RunString("({Ack: 'fn', f: function () {}})");
  ASSERT_TRUE(object.ok()) << object.error().message();
  EXPECT_EQ(Json(*object), "{\"Ack\":\"fn\",\"f\":null}");
  auto global = vm->Get("results");
  ASSERT_TRUE(global.ok()) << global.error().message();
  EXPECT_TRUE(global->map().at("itself").is_absent());
}

TEST(VmTest, ExceptionsEndOnlyTheirCall) {
  auto vm = NewVm();
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(Fail(*vm, "\n  throw new Error('boom')"), "Error: boom at 2:3");
  EXPECT_NE(Fail(*vm, "function ("), "no error");
  ASSERT_TRUE(vm->RunString("function f(x) { if (x) throw new TypeError('bad ' + x); return 1; }").ok());
  auto f = vm->GetFunction("f");
  ASSERT_TRUE(f.ok() && f->has_value());
  auto bad = (**f)->Call(entity::Dynamic::Text("y"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("TypeError: bad y", 0), 0u) << bad.error().message();
  auto good = (**f)->Call(entity::Dynamic());
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->int_value(), 1);
  // Runaway recursion is a script error, not a crash.
  EXPECT_NE(Fail(*vm, "function r() { return r() + 1; } r()"), "no error");
}

// A conversion that fails half-way, with lists and maps still open, leaves
// nothing behind: the next call returns exactly its own result.
TEST(VmTest, AFailedConversionLeavesNothingForTheNextCall) {
  auto vm = NewVm();
  ASSERT_NE(vm, nullptr);
  ASSERT_TRUE(vm->RunString(R"JS(
    class Reading {
      constructor() {
        Object.defineProperty(this, 'value', {enumerable: true, get() { throw new Error('sensor gone'); }});
      }
    }
    function many(n) {
      var items = [];
      for (var i = 0; i < n; i++) items.push({nodeId: 'n' + i, tagId: 't' + i, value: i});
      return items;
    }
    function failGetter() { return [{nodeId: 'n1', tagId: 't1', value: {reading: new Reading()}}]; }
    function failCycle() { var items = many(3000); var c = {}; c.self = c; items.push(c); return items; }
    function failTooMany() { var items = many(10); var sparse = []; sparse.length = 4e6; items.push({v: sparse}); return items; }
    function failDate() {
      var d = new Date(0);
      d.toISOString = function () { throw new Error('no clock'); };
      return [{nodeId: 'n1', tagId: 't1', value: [1, {at: d}]}];
    }
    function good(d) { return [{nodeId: 'n2', tagId: 't2', value: d}]; }
  )JS")
                  .ok());
  auto good = vm->GetFunction("good");
  ASSERT_TRUE(good.ok() && good->has_value());
  const entity::Dynamic want = entity::Dynamic::List({entity::Dynamic::Map({{"nodeId", entity::Dynamic::Text("n2")},
                                                                            {"tagId", entity::Dynamic::Text("t2")},
                                                                            {"value", entity::Dynamic::Text("x")}})});
  for (const char* name : {"failGetter", "failCycle", "failTooMany", "failDate"}) {
    SCOPED_TRACE(name);
    auto fail = vm->GetFunction(name);
    ASSERT_TRUE(fail.ok() && fail->has_value());
    auto failed = (**fail)->Call(entity::Dynamic());
    ASSERT_FALSE(failed.ok());
    auto next = (**good)->Call(entity::Dynamic::Text("x"));
    ASSERT_TRUE(next.ok()) << next.error().message();
    ASSERT_EQ(next->kind(), entity::Kind::kList);
    ASSERT_EQ(next->list().size(), 1u) << Json(next->list().front());
    EXPECT_EQ(Json(*next), Json(want));
  }
}

// A conversion error names its cause; an exception thrown while a result is
// converted (by a getter or a toISOString of the script's) reports where in
// the script it was thrown.
TEST(VmTest, ConversionErrorsNameTheirCause) {
  auto vm = NewVm();
  ASSERT_NE(vm, nullptr);
  struct Case {
    const char* source;
    const char* want;
  } const kCases[] = {
      {"({a: 1, get bad() {\n  throw new Error('getter') }})", "Error: getter at 2:3"},
      {"class P { constructor() { Object.defineProperty(this, 'x', {enumerable: true, get() {\n"
       "    throw new Error('inner') }}) } }; ({p: [new P()]})",
       "Error: inner at 2:5"},
      {"var d = new Date(0);\nd.toISOString = function () { throw new Error('iso') }; [d]", "Error: iso at 2:31"},
      {"var c = {}; c.c = c; c", "value contains a cycle"},
      {"var l = [1]; l.push({l: l}); ({l: l})", "value contains a cycle"},
      {"var v = {}; for (var i = 0; i < 65; i++) v = {v: v}; v", "value nests more than 64 levels deep"},
      {"var v = 1; for (var i = 0; i < 65; i++) v = [v]; v", "value nests more than 64 levels deep"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(Fail(*vm, c.source), c.want);
  }
  // Through a fetched function too.
  ASSERT_TRUE(vm->RunString("function f() {\n  return {get g() { throw new TypeError('late') }};\n}").ok());
  auto f = vm->GetFunction("f");
  ASSERT_TRUE(f.ok() && f->has_value());
  auto r = (**f)->Call(entity::Dynamic());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "TypeError: late at 2:21");
}

// Array.prototype.fill and String.prototype.split are guarded against sizes
// the engine cannot survive (see RunawayScriptsEndTheirCallNotTheProcess);
// for everything else they behave as the engine's own.
TEST(VmTest, GuardedBuiltinsBehaveAsTheEngines) {
  auto vm = NewVm();
  ASSERT_NE(vm, nullptr);
  struct Case {
    const char* source;
    const char* want;
  } const kCases[] = {
      {"[1, 2, 3].fill(0).join()", "0,0,0"},
      {"[1, 2, 3, 4, 5].fill(9, 1, -1).join()", "1,9,9,9,5"},
      {"[1, 2, 3].fill(7, -1, 99).join()", "1,2,7"},
      {"[1, 2, 3].fill(7, {valueOf() { return 2; }}).join()", "1,2,7"},
      {"JSON.stringify(Array.prototype.fill.call({length: 3, 1: 'x'}, 'a', 1))",
       "{\"1\":\"a\",\"2\":\"a\",\"length\":3}"},
      {"var big = new Array(2e6).fill(1.5); big.length + ' ' + big[1999999]", "2000000 1.5"},
      {"var s = []; s[3e6] = 0; s.fill('z', 2999998); s[2999998] + s[2999999] + s[3e6] + s.length", "zzz3000001"},
      {"try { Object.freeze([1]).fill(2) } catch (e) { e.name }", "TypeError"},
      {"try { var f = Object.freeze({length: 2}); Array.prototype.fill.call(f, 1, 0, 2) } catch (e) { e.name }",
       "TypeError"},
      {"try { Array.prototype.fill.call(undefined, 1) } catch (e) { e.name }", "TypeError"},
      {"Array.prototype.fill.length + ' ' + Array.prototype.fill.name", "1 fill"},
      {"Object.keys(Array.prototype).indexOf('fill') + ''", "-1"},
      {"try { new [].fill() } catch (e) { e.name }", "TypeError"},
      {"'a,b,,c'.split(',').join('|')", "a|b||c"},
      {"'abc'.split('', 2).join('|')", "a|b"},
      {"'a1b22c'.split(/\\d+/).join('|')", "a|b|c"},
      {"String.prototype.split.call(12345, '3').join('|')", "12|45"},
      {"new String('x-y').split('-').length + ''", "2"},
      {"try { String.prototype.split.call(null, 'a') } catch (e) { e.name }", "TypeError"},
      {"String.prototype.split.length + ' ' + String.prototype.split.name", "2 split"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(Text(*vm, c.source), c.want);
  }
}

// WebAssembly memory would live outside both memory budgets (8000 pages are
// 500 MB): parse scripts do not need WebAssembly, and runtimes do not have it.
TEST(VmTest, WebAssemblyIsNotThere) {
  auto vm = NewVm();
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(Text(*vm, "typeof WebAssembly + ' ' + typeof globalThis.WebAssembly"), "undefined undefined");
  EXPECT_EQ(Fail(*vm, "new WebAssembly.Memory({initial: 8000}).buffer.byteLength"),
            "ReferenceError: WebAssembly is not defined at 1:1");
}

// The built-ins that loop natively over a length the script chooses, never
// reaching a point where the script can end, refuse at once a receiver
// longer than the heap could hold, and one whose length the engine would
// read through a getter or a proxy. Before, each case ran for years. In a
// process of its own, with an alarm.
TEST(VmTest, NativeLoopsOverHugeLengthsAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(120);
        auto made = GetVm(Options{std::chrono::seconds(30)});
        if (!made.ok()) ExitWith("GetVm: " + made.error().message());
        Vm& vm = **made;
        struct Case {
          std::string source;
          std::string want;  // the error's beginning
        };
        std::vector<Case> cases;
        for (const char* name : {"indexOf", "lastIndexOf", "includes", "forEach", "map", "filter", "some", "every",
                                 "reduce", "reduceRight", "join", "toLocaleString", "reverse", "slice", "splice",
                                 "copyWithin", "sort", "flat", "flatMap", "shift", "unshift"}) {
          cases.push_back({fmt::format("Array.prototype.{}.call({{length: 2 ** 53 - 1, 0: 1}}, function (x) {{ return x; }})",
                                       name),
                           // At the call, after "try { Array.prototype.<name>.".
                           fmt::format("RangeError: Array.prototype.{} of 9007199254740991 elements exceeds the "
                                       "script heap (128 MB) at 1:{}",
                                       name, 24 + std::string_view(name).size())});
        }
        const std::string kSparse = "var a = []; a.length = 2 ** 32 - 1; ";
        cases.push_back({kSparse + "a.indexOf(1)",
                         "RangeError: Array.prototype.indexOf of 4294967295 elements exceeds the script heap"});
        cases.push_back({kSparse + "a.sort()",
                         "RangeError: Array.prototype.sort of 4294967295 elements exceeds the script heap"});
        cases.push_back({"[].concat([1], {length: 2 ** 32 - 1, [Symbol.isConcatSpreadable]: true})",
                         "RangeError: Array.prototype.concat of 4294967295 elements exceeds the script heap"});
        cases.push_back({"Array.from({length: 2 ** 32 - 1})",
                         "RangeError: Array.from of 4294967295 elements exceeds the script heap"});
        cases.push_back({"new Uint8Array(2 ** 21).join('')",
                         "RangeError: TypedArray.prototype.join of 2097152 elements exceeds the script heap"});
        cases.push_back({"Array.prototype.indexOf.call({get length() { return 2 ** 53 - 1; }}, 1)",
                         "TypeError: Array.prototype.indexOf does not take an object whose length comes from a getter "
                         "or a proxy"});
        cases.push_back({"Array.prototype.forEach.call(new Proxy({length: 2 ** 53 - 1}, {}), function () {})",
                         "TypeError: Array.prototype.forEach does not take an object whose length comes from a getter "
                         "or a proxy"});
        cases.push_back({"Array.prototype.join.call({length: {valueOf: function () { return 2 ** 53 - 1; }}})",
                         "TypeError: Array.prototype.join does not take an object whose length comes from a getter "
                         "or a proxy"});
        cases.push_back({"Object.defineProperty(Object.getPrototypeOf(Uint8Array.prototype), 'length',"
                         " {get: function () { return 2 ** 53 - 1; }}); Array.prototype.indexOf.call(new Uint8Array(4), 1)",
                         "TypeError: Array.prototype.indexOf does not take an object whose length comes from a getter "
                         "or a proxy"});
        for (const Case& c : cases) {
          auto r = vm.RunString("try { " + c.source + " } finally { _state.last = 1 }");
          std::string got = r.ok() ? "no error" : r.error().message();
          if (!got.starts_with(c.want)) ExitWith(c.source + ": \"" + got + "\", want \"" + c.want + "...\"");
        }
        // The conversion of a result does not write a BigInt of 2^29 bits in
        // decimal, which takes the engine minutes in native code.
        auto huge = vm.RunString("({v: 2n ** (2n ** 29n)})");
        if (huge.ok() || huge.error().message() != "value holds a BigInt of more than 4096 bits, too large to convert") {
          ExitWith("huge BigInt: " + (huge.ok() ? Json(*huge) : huge.error().message()));
        }
        // Below the bound the engine does the work, and the runtime goes on.
        auto big = vm.RunString("var b = new Array(1e6).fill(0); b.indexOf(1) + ' ' + b.lastIndexOf(0)");
        if (!big.ok() || big->text() != "-1 999999") ExitWith("big: " + (big.ok() ? Json(*big) : big.error().message()));
        ExitWith("");
      },
      ::testing::ExitedWithCode(0), "case passed");
}

// Apart from huge lengths, the guarded built-ins behave as the engine's.
TEST(VmTest, GuardedLoopsBehaveAsTheEngines) {
  auto vm = NewVm();
  ASSERT_NE(vm, nullptr);
  struct Case {
    const char* source;
    const char* want;
  } const kCases[] = {
      {"[3, 1, 2].indexOf(2) + ' ' + [1, 2, 3].includes(2) + ' ' + [1, 2, 3].lastIndexOf(3)", "2 true 2"},
      {"[1, 2, 3].lastIndexOf(3, -2) + ' ' + [1, 2, 1].indexOf(1, 1)", "-1 2"},
      {"Array.prototype.indexOf.call('abc', 'c') + ''", "2"},
      {"Array.prototype.map.call(Buffer.from([1, 2]), function (x) { return x * 2; }).join()", "2,4"},
      {"Array.prototype.slice.call(new Uint8Array([5, 6, 7]), 1).join()", "6,7"},
      {"(function () { return Array.prototype.slice.call(arguments, 1).join(); })(1, 2, 3)", "2,3"},
      {"Array.prototype.join.call({length: 3, 0: 'a', 2: 'c'}, '-')", "a--c"},
      {"Array.prototype.map.call(Object.create({length: 2, 0: 'p'}), String).join()", "p,"},
      {"var o = {length: 2, 0: 'x', 1: 'y'}; var seen = '';"
       " Array.prototype.forEach.call(o, function (v, i, self) { seen += v + i + (self === o); }); seen",
       "x0truey1true"},
      {"[1, [2, [3]]].flat(2).join() + ' ' + [1, 2].flatMap(function (x) { return [x, x]; }).join()", "1,2,3 1,1,2,2"},
      {"[3, 1, 2].sort().join() + ' ' + [3, 1, 2].sort(function (a, b) { return b - a; }).join()", "1,2,3 3,2,1"},
      {"[1, 2, 3].reverse().join() + ' ' + [1, 2, 3].copyWithin(0, 1).join()", "3,2,1 2,3,3"},
      {"var a = [1, 2, 3, 4]; a.splice(1, 2).join() + ' ' + a.join()", "2,3 1,4"},
      {"var a = [1, 2, 3]; a.splice(1); a.join()", "1"},
      {"var a = [1, 2]; a.unshift(0, 0.5) + ' ' + a.join() + ' ' + a.shift()", "4 0,0.5,1,2 0"},
      {"[1].concat([2], 3, {length: 1, 0: 4, [Symbol.isConcatSpreadable]: true}).join()", "1,2,3,4"},
      {"[1, 2].concat({length: 99}, 'x').length + ''", "4"},
      {"[1, 2, 3].filter(function (x) { return x > 1; }).join() + ' ' + [1, 2].some(function (x) { return x > 1; })"
       " + ' ' + [1, 2].every(function (x) { return x > 1; })",
       "2,3 true false"},
      {"[1, 2, 3].reduce(function (a, b) { return a + b; }) + ' ' +"
       " [1, 2, 3].reduceRight(function (a, b) { return a + '' + b; }, 'x')",
       "6 x321"},
      {"try { [].reduce(function () {}) } catch (e) { e.name }", "TypeError"},
      {"Array.from({length: 3}, function (v, i) { return i * 2; }).join() + ' ' + Array.from('abc').join()"
       " + ' ' + Array.from(new Set([1, 2])).join()",
       "0,2,4 a,b,c 1,2"},
      {"class MyArray extends Array {}; String(MyArray.from([1]) instanceof MyArray)", "true"},
      {"new Uint8Array([1, 2]).join('-') + ' ' + Buffer.from([1, 2]).join() + ' ' + String([1, [2, 3]])",
       "1-2 1,2 1,2,3"},
      {"Array.prototype.indexOf.length + Array.prototype.indexOf.name + ' ' + Array.prototype.slice.length + ' ' +"
       " Array.prototype.concat.length + ' ' + Array.from.length + Array.from.name",
       "1indexOf 2 1 1from"},
      {"try { new [].indexOf() } catch (e) { e.name }", "TypeError"},
      {"try { Array.prototype.indexOf.call(null, 1) } catch (e) { e.name + ': ' + e.message }",
       "TypeError: Array.prototype.indexOf called on null or undefined"},
      {"Object.keys(Array.prototype).length + ''", "0"},
      {"lodash.sortBy([3, 1, 2]).join() + ' ' + formulajs.SUM([1, 2, 3]) + ' ' + moment.utc(0).format('YYYY')",
       "1,2,3 6 1970"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(Text(*vm, c.source), c.want);
  }
  // The error points at the script's call, and the guard shows in no stack.
  EXPECT_EQ(Fail(*vm, "\n  [].concat({length: 2 ** 40, [Symbol.isConcatSpreadable]: true})"),
            "RangeError: Array.prototype.concat of 1099511627776 elements exceeds the script heap (128 MB) at 2:6");
  EXPECT_EQ(Text(*vm, "try { [].reduce(function () {}) } catch (e) { e.stack }"),
            "TypeError: Reduce of empty array with no initial value\n    at Array.reduce (<anonymous>)\n"
            "    at <anonymous>:1:10");
  EXPECT_EQ(Text(*vm, "try { Array.prototype.indexOf.call({length: 2 ** 40}, 1) } catch (e) { e.stack }"),
            "RangeError: Array.prototype.indexOf of 1099511627776 elements exceeds the script heap (128 MB)\n"
            "    at <anonymous>:1:31");
  // No global comes with the guards.
  EXPECT_EQ(Text(*vm, "typeof jsvmCheckLength + ' ' + typeof install"), "undefined undefined");
}

TEST(VmTest, HugeSparseArraysAreRefusedNotBuilt) {
  auto vm = NewVm();
  ASSERT_NE(vm, nullptr);
  ASSERT_TRUE(vm->RunString("function sparse() { var a = []; a.length = 4e9; return {a: a}; }"
                            " var kept = []; kept.length = 3e9;")
                  .ok());
  auto sparse = vm->GetFunction("sparse");
  ASSERT_TRUE(sparse.ok() && sparse->has_value());
  auto r = (**sparse)->Call(entity::Dynamic());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "value has too many elements to convert");
  auto kept = vm->Get("kept");
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error().message(), "value has too many elements to convert");
  EXPECT_TRUE(vm->RunString("1 + 1").ok());
}

TEST(VmTest, AbortsPassTryCatchAndFinally) {
  auto vm = NewVm();
  ASSERT_NE(vm, nullptr);
  struct Case {
    const char* call;
    const char* want;
  } const kCases[] = {
      {"crc.checksum32('abc', 1)", "data 参数不是有效的 Buffer 对象, abc"},
      {"crc.checksumModbus(5)", "data 参数不是有效的 Buffer 对象, 5"},
      {"crc.checksum16(Buffer.from([1]))", "无效的二项式"},
      {"crc.checksum16(Buffer.from([1]), null)", "无效的二项式"},
      {"crc.checksum64(Buffer.from([1]), NaN)", "无效的二项式"},
      {"crc.checksum32(Buffer.alloc(0), 1)", "offset 0 或 length 0 超出 buffer 大小"},
      {"crc.checksumModbus(new Uint8Array(4))", "offset -1 或 length 4 超出 buffer 大小"},
      {"crc.checksumModbus({buffer: 1})", "参数格式非arrayBuffer"},
      // Values in the message read as the rest of the system writes them.
      {"crc.checksum32(NaN, 1)", "data 参数不是有效的 Buffer 对象, NaN"},
      {"crc.checksumModbus(Infinity)", "data 参数不是有效的 Buffer 对象, +Inf"},
      {"crc.checksumModbus(undefined)", "data 参数不是有效的 Buffer 对象, undefined"},
      {"crc.checksumModbus()", "data 参数不是有效的 Buffer 对象, undefined"},
      {"crc.checksumModbus(null)", "data 参数不是有效的 Buffer 对象, null"},
      {"crc.checksumModbus([NaN, -Infinity, 1.5, null])", "data 参数不是有效的 Buffer 对象, [NaN,-Inf,1.5,null]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.call);
    std::string source = std::string("_state.fin = 0; try { ") + c.call +
                         "; _state.fin = 'returned' } catch (e) { _state.fin = 'caught' } finally { _state.fin += 1 }";
    EXPECT_EQ(Fail(*vm, source), c.want);
    EXPECT_EQ(Text(*vm, "String(_state.fin)"), "0");
  }
  // Inside a fetched function too; the runtime stays usable afterwards.
  ASSERT_TRUE(vm->RunString("function g(d) { try { crc.checksum32(d, 1) } catch (e) { return 'caught' } }").ok());
  auto g = vm->GetFunction("g");
  ASSERT_TRUE(g.ok() && g->has_value());
  auto r = (**g)->Call(entity::Dynamic::Text("zz"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "data 参数不是有效的 Buffer 对象, zz");
  EXPECT_EQ(Text(*vm, "'ok'"), "ok");
}

TEST(VmTest, RunawayAllocationEndsTheCallNotTheProcess) {
  auto vm = NewVm();
  ASSERT_NE(vm, nullptr);
  const std::string kOutOfMemory = "script ran out of memory (heap limit 128 MB)";
  ASSERT_TRUE(vm->RunString("function grow() { var a = []; for (;;) a.push({n: a.length, s: 'x' + a.length}); }")
                  .ok());
  auto grow = vm->GetFunction("grow");
  ASSERT_TRUE(grow.ok() && grow->has_value());
  auto r = (**grow)->Call(entity::Dynamic());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kOutOfMemory);
  // The garbage was the call's own: the runtime goes on, and the script
  // cannot catch the end of its run.
  EXPECT_EQ(Text(*vm, "'still usable'"), "still usable");
  EXPECT_EQ(Fail(*vm, "try { grow() } catch (e) { 'caught' }"), kOutOfMemory);
  EXPECT_EQ(vm->Replacements(), 0);
  // Data kept in a global survives the end of the run and fills the heap:
  // the runtime replaces its engine at the next use. The runs that ended
  // normally run again, so grow is there; the one that ran out is not.
  EXPECT_EQ(Fail(*vm, "var kept = []; for (;;) kept.push('y' + kept.length);"), kOutOfMemory);
  EXPECT_EQ(Text(*vm, "typeof grow + ' ' + typeof kept"), "function undefined");
  EXPECT_EQ(vm->Replacements(), 1);
  auto fresh = NewVm();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(Text(*fresh, "'fresh'"), "fresh");
}

// Runs `script`, then calls the ParseHandle it defines with "x"; the error
// text of whichever failed, or "no error".
std::string FailureOf(Vm& vm, const std::string& script) {
  auto run = vm.RunString(script);
  if (!run.ok()) return run.error().message();
  auto parse = vm.GetFunction("ParseHandle");
  if (!parse.ok() || !parse->has_value()) ExitWith("no ParseHandle");
  auto r = (**parse)->Call(entity::Dynamic::Text("x"));
  return r.ok() ? "no error" : r.error().message();
}

// Scripts that once took the engine (and the process) down. Each case runs
// in a process of its own, so a failure shows as a failed test rather than a
// dead test binary: the script's own run or call fails with a clear error,
// and the runtime then serves the next call, including a callable fetched
// before the failure and the `_state` stored before it.
TEST(VmTest, RunawayScriptsEndTheirCallNotTheProcess) {
  const std::string kOutOfMemory = "script ran out of memory (heap limit 128 MB)";
  struct Case {
    const char* name;
    const char* script;  // defines ParseHandle, or fails by itself
    const char* want;    // the error, or its beginning when it ends in "..."
  } const kCases[] = {
      {"growing array of numbers", "var a = [];"
       "function ParseHandle(d) { for (let i = 0; i < 3e7; i++) a.push(i * 1.5); return a.length; }",
       kOutOfMemory.c_str()},
      {"huge string", "function ParseHandle(d) { return JSON.stringify({a: 'y'.repeat(2 ** 28)}).length; }",
       kOutOfMemory.c_str()},
      {"huge sparse array filled", "const a = []; a.length = 5e7; a.fill(1.5)",
       "RangeError: Array.prototype.fill of 50000000 elements exceeds the script heap (128 MB) at 1:33"},
      {"huge array-like filled", "function ParseHandle(d) { return Array.prototype.fill.call({length: 5e7}, d).length; }",
       "RangeError: Array.prototype.fill of 50000000 elements exceeds the script heap (128 MB) at 1:55"},
      {"huge string split", "function ParseHandle(d) { return 'x'.repeat(2 ** 29 - 24).split('').length; }",
       "RangeError: String.prototype.split of 536870888 characters exceeds the script heap (128 MB) at 1:..."},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          auto made = GetVm();
          if (!made.ok()) ExitWith("GetVm: " + made.error().message());
          Vm& vm = **made;
          if (auto r = vm.RunString("_state.n = 7; function Check(d) { return d + ' ' + _state.n; }"); !r.ok()) {
            ExitWith("set-up: " + r.error().message());
          }
          auto check = vm.GetFunction("Check");
          if (!check.ok() || !check->has_value()) ExitWith("no Check");
          std::string got = FailureOf(vm, c.script);
          std::string_view want = c.want;
          bool prefix = want.ends_with("...");
          if (prefix ? !std::string_view(got).starts_with(want.substr(0, want.size() - 3)) : got != want) {
            ExitWith("failed with \"" + got + "\", want \"" + c.want + "\"");
          }
          auto next = (**check)->Call(entity::Dynamic::Text("next"));
          if (!next.ok()) ExitWith("next call: " + next.error().message());
          if (next->kind() != entity::Kind::kText || next->text() != "next 7") ExitWith("next call: " + Json(*next));
          auto again = vm.RunString("typeof Check + ' ' + _state.n");
          if (!again.ok() || again->text() != "function 7") ExitWith("run after: " + (again.ok() ? Json(*again) : again.error().message()));
          ExitWith("");
        },
        ::testing::ExitedWithCode(0), "case passed");
  }
}

// Array buffers count against a budget of each runtime: past it a script's
// allocation fails with a RangeError it can catch, and the process does not
// grow with what the script keeps.
TEST(VmTest, ArrayBuffersStayWithinTheRuntimeBudget) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto made = GetVm();
        if (!made.ok()) ExitWith("GetVm: " + made.error().message());
        Vm& vm = **made;
        size_t before = ResidentBytes();
        // Filled, so each buffer that is made takes real memory.
        auto kept = vm.RunString(
            "var kept = [], refused = 0;"
            "for (var i = 0; i < 8; i++) {"
            "  try { kept.push(Buffer.alloc(256 * 1024 * 1024, 1)); }"
            "  catch (e) { if (!(e instanceof RangeError)) throw e; refused++; }"
            "}"
            "for (var i = 0; i < 64; i++) {"
            "  try { kept.push(Buffer.alloc(16 * 1024 * 1024, 1)); }"
            "  catch (e) { if (!(e instanceof RangeError)) throw e; refused++; }"
            "}"
            "refused");
        size_t grown = ResidentBytes() - before;
        if (!kept.ok()) ExitWith("run: " + kept.error().message());
        constexpr size_t kMB = size_t{1} << 20;
        if (vm.BufferBytes() > kBufferBudget) ExitWith(fmt::format("buffers hold {} MB", vm.BufferBytes() / kMB));
        // Room beyond the budget for the allocator's own overhead (and the
        // sanitizers'): without the budget the process grows by 3 GB here.
        if (grown > kBufferBudget + 128 * kMB) ExitWith(fmt::format("the process grew by {} MB", grown / kMB));
        if (kept->int_value() < 8) ExitWith(fmt::format("only {} allocations refused", kept->int_value()));
        // What the script lets go of is counted back.
        auto freed = vm.RunString(
            "kept = null; var later = 0;"
            "for (var i = 0; i < 64; i++) { var b = Buffer.alloc(16 * 1024 * 1024, 1); later += b.length; }"
            "later");
        if (!freed.ok()) ExitWith("after release: " + freed.error().message());
        ExitWith("");
      },
      ::testing::ExitedWithCode(0), "case passed");
}

// A call that ran into the buffer budget leaves the memory it took to the
// system once it ends, not to the process for good.
TEST(VmTest, MemoryACallTookPastABudgetGoesBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory in its quarantine";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto made = GetVm();
        if (!made.ok()) ExitWith("GetVm: " + made.error().message());
        Vm& vm = **made;
        if (auto warm = vm.RunString("Buffer.alloc(16).length"); !warm.ok()) ExitWith(warm.error().message());
        const size_t before = ResidentBytes();
        auto refused = vm.RunString(
            "(function () {"
            "  var kept = [], refused = 0;"
            "  for (var i = 0; i < 40; i++) {"
            "    try { kept.push(Buffer.alloc(16 * 1024 * 1024, 1)); } catch (e) { refused++; }"
            "  }"
            "  return refused;"
            "})()");
        if (!refused.ok()) ExitWith("run: " + refused.error().message());
        if (refused->int_value() == 0) ExitWith("the budget was never reached");
        constexpr size_t kMB = size_t{1} << 20;
        const size_t after = ResidentBytes();
        if (after > before + 64 * kMB) {
          ExitWith(fmt::format("{} MB stay resident after the call", (after - before) / kMB));
        }
        ExitWith("");
      },
      ::testing::ExitedWithCode(0), "case passed");
}

// Texts a script controls reach errors with at most their first 4 KiB
// (kScriptTextLimit) and a note of how much was left out.
TEST(VmTest, ScriptTextsInErrorsAreCapped) {
  auto vm = NewVm();
  ASSERT_NE(vm, nullptr);
  auto repeat = [](std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string kMore = "\xe2\x80\xa6 (";  // the ellipsis
  struct Case {
    std::string source;
    std::string want;
  } const kCases[] = {
      {"throw 'x'.repeat(5e7)", std::string(4096, 'x') + kMore + "49995904 more bytes) at 1:1"},
      {"throw new Error('y'.repeat(1e6))", "Error: " + std::string(4089, 'y') + kMore + "995911 more bytes) at 1:1"},
      // Whole characters only: 1365 of three bytes, 1023 of four.
      {"throw '\\u8bbe'.repeat(2000)", repeat("\xe8\xae\xbe", 1365) + kMore + "1905 more bytes) at 1:1"},
      {"throw 'a' + '\\ud83d\\ude00'.repeat(2000)",
       "a" + repeat("\xf0\x9f\x98\x80", 1023) + kMore + "3908 more bytes) at 1:1"},
      {"var parts = []; for (var i = 0; i < 3000; i++) parts.push('ab'); throw parts.join('')",
       repeat("ab", 2048) + kMore + "1904 more bytes) at 1:66"},
      {"throw 'short'", "short at 1:1"},
      {"crc.checksumModbus('z'.repeat(1e6))",
       "data \xe5\x8f\x82\xe6\x95\xb0\xe4\xb8\x8d\xe6\x98\xaf\xe6\x9c\x89\xe6\x95\x88\xe7\x9a\x84 "
       "Buffer \xe5\xaf\xb9\xe8\xb1\xa1, " +
           std::string(4096, 'z') + kMore + "995904 more bytes)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(Fail(*vm, c.source), c.want);
  }
  ASSERT_TRUE(vm->RunString("var big = 'q'.repeat(1e7);").ok());
  auto f = vm->GetFunction("big");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), std::string(4096, 'q') + kMore + "9995904 more bytes) is not a function");
}

// A run or call past its time limit ends with an error and leaves the
// runtime to the next one; whatever the script does, its try/catch and
// finally blocks cannot hold it. Each case runs in a process of its own with
// an alarm: a script that is never ended fails its case instead of hanging
// the test binary.
TEST(VmTest, ScriptsEndAtTheirTimeLimit) {
  const std::string kTimedOut = "script ran past its time limit (300ms)";
  struct Case {
    const char* name;
    const char* script;  // defines ParseHandle, or fails by itself
  } const kCases[] = {
      {"endless loop in a call", "function ParseHandle(d) { for (;;) {} }"},
      {"endless loop in a run", "while (true) {}"},
      {"endless loop that catches and retries",
       "function ParseHandle(d) { for (;;) { try { for (;;) {} } catch (e) {} finally { _state.fin = 1; } } }"},
      {"endless getter in the result", "function ParseHandle(d) { return [{get value() { for (;;) {} }}]; }"},
      {"sleep past the limit", "function ParseHandle(d) { apilib.SleepMill(10 * 60 * 1000); return d; }"},
      {"sleeps that add up past the limit", "function ParseHandle(d) { for (;;) apilib.SleepMill(50); }"},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ::alarm(120);  // a script that is never ended
          auto made = GetVm(Options{std::chrono::milliseconds(300)});
          if (!made.ok()) ExitWith("GetVm: " + made.error().message());
          Vm& vm = **made;
          if (auto r = vm.RunString("function Check(d) { return d + ' ' + typeof _state.fin; }"); !r.ok()) {
            ExitWith("set-up: " + r.error().message());
          }
          auto check = vm.GetFunction("Check");
          if (!check.ok() || !check->has_value()) ExitWith("no Check");
          std::string got = FailureOf(vm, c.script);
          if (got != kTimedOut) ExitWith("failed with \"" + got + "\", want \"" + kTimedOut + "\"");
          // The next call runs, and a loop in it is not ended by anything the
          // last one left behind.
          auto next = (**check)->Call(entity::Dynamic::Text("next"));
          if (!next.ok()) ExitWith("next call: " + next.error().message());
          if (next->text() != "next undefined") ExitWith("next call: " + Json(*next));
          auto loop = vm.RunString("var n = 0; for (var i = 0; i < 1e4; i++) n += i; n");
          if (!loop.ok()) ExitWith("run after: " + loop.error().message());
          ExitWith("");
        },
        ::testing::ExitedWithCode(0), "case passed");
  }
}

// The thread that keeps the time limits may be refused by the system: the
// runtime that needed it is then not made (a runtime without its time limit
// would let a looping script hold its callers for good), and the next one
// starts the thread and keeps its limit.
TEST(VmTest, ARefusedWatchdogThreadFailsTheRuntimeAndIsRetried) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(120);  // a limit that is never kept
        concurrent::testing::FailThreadStarts(1);
        auto refused = GetVm(Options{std::chrono::milliseconds(300)});
        if (refused.ok()) ExitWith("a runtime was made without the thread that keeps its time limit");
        if (refused.error().message().find("cannot start thread jsvm-watchdog") == std::string::npos) {
          ExitWith("refused with \"" + refused.error().message() + "\"");
        }
        auto made = GetVm(Options{std::chrono::milliseconds(300)});
        if (!made.ok()) ExitWith("second GetVm: " + made.error().message());
        auto loop = (*made)->RunString("for (;;) {}");
        if (loop.ok() || loop.error().message() != "script ran past its time limit (300ms)") {
          ExitWith("endless loop: " + (loop.ok() ? std::string("no error") : loop.error().message()));
        }
        ExitWith("");
      },
      ::testing::ExitedWithCode(0), "case passed");
}

// A run given a deadline ends at the earlier of it and the time limit; the
// deadline's end says that the start ran out of time.
TEST(VmTest, RunsEndAtTheirDeadline) {
  const std::string kStartOver = "script run stopped: the start ran past its time limit";
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    std::chrono::milliseconds deadline;  // from now
    const char* script;
    std::string want;
  } const kCases[] = {
      {"loop, deadline first", std::chrono::minutes(1), std::chrono::milliseconds(200), "for (;;) {}", kStartOver},
      {"loop, no time limit", std::chrono::milliseconds(0), std::chrono::milliseconds(200), "for (;;) {}",
       kStartOver},
      {"loop, time limit first", std::chrono::milliseconds(300), std::chrono::minutes(1), "for (;;) {}",
       "script ran past its time limit (300ms)"},
      {"sleep past the deadline", std::chrono::minutes(1), std::chrono::milliseconds(200),
       "apilib.SleepMill(60 * 1000)", kStartOver},
      {"deadline already passed", std::chrono::minutes(1), std::chrono::milliseconds(-1000), "_state.ran = 1",
       kStartOver},
      {"within both", std::chrono::minutes(1), std::chrono::minutes(1), "_state.ran = 2; 'done'", "no error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto made = GetVm(Options{c.limit});
    ASSERT_TRUE(made.ok()) << made.error().message();
    Vm& vm = **made;
    auto r = vm.RunString(c.script, "table-1", Clock::now() + c.deadline);
    EXPECT_EQ(r.ok() ? std::string("no error") : r.error().message(), c.want);
    // The deadline was that run's alone; a run that had passed it never
    // began.
    // Longer than the 200 ms deadlines, with room under the 300 ms limit
    // on a busy machine.
    auto next = vm.RunString("apilib.SleepMill(220); typeof _state.ran");
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(next->text(), std::string(c.name) == "within both" ? "number" : "undefined");
  }
}

// Interrupt ends the run or call in progress at once with the caller's
// reason, a sleeping one too, and nothing before or after it.
TEST(VmTest, InterruptEndsTheRunInProgressOnly) {
  auto made = GetVm(Options{std::chrono::minutes(1)});
  ASSERT_TRUE(made.ok()) << made.error().message();
  Vm& vm = **made;
  vm.Interrupt("nothing runs");  // no effect on what comes later
  ASSERT_TRUE(vm.RunString("var calls = 0; function Nap(d) { calls++; apilib.SleepMill(50 * 1000); return d; }"
                           "'set up'")
                  .ok());
  auto nap = vm.GetFunction("Nap", "route-1");
  ASSERT_TRUE(nap.ok() && nap->has_value());
  struct Case {
    const char* name;
    std::function<errors::Result<entity::Dynamic>()> run;
  } const kCases[] = {
      {"loop in a run", [&] { return vm.RunString("for (;;) {}", "table-1"); }},
      {"loop that catches", [&] { return vm.RunString("for (;;) { try { for (;;) {} } catch (e) {} }"); }},
      {"sleep in a call", [&] { return (**nap)->Call(entity::Dynamic::Text("x")); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done{false};
    errors::Result<entity::Dynamic> result = errors::New("not run");
    std::thread runner([&] {
      result = c.run();
      done = true;
    });
    // Until it has been asked while the run was in progress.
    while (!done) {
      vm.Interrupt("superseded by a newer start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    runner.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "superseded by a newer start");
    auto next = vm.RunString("var n = 0; for (var i = 0; i < 1e6; i++) n++; n");
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(next->int_value(), 1000000);
  }
}

TEST(VmTest, TimeLimitSettings) {
  EXPECT_EQ(Options().callTimeout, std::chrono::seconds(30));
  // Within the limit, sleeping and looping work as before; without a limit
  // nothing watches the call.
  for (auto limit : {std::chrono::milliseconds(30000), std::chrono::milliseconds(0)}) {
    SCOPED_TRACE(limit.count());
    auto vm = GetVm(Options{limit});
    ASSERT_TRUE(vm.ok()) << vm.error().message();
    auto r = (*vm)->RunString("apilib.SleepMill(20); var n = 0; for (var i = 0; i < 1e6; i++) n++; n");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->int_value(), 1000000);
  }
}

TEST(VmTest, ChecksumsOfScriptBuffers) {
  auto vm = NewVm();
  ASSERT_NE(vm, nullptr);
  struct Case {
    const char* source;
    double want;
  } const kCases[] = {
      {"crc.checksumModbus(Buffer.from('123456789'))", 0x4B37},
      {"crc.checksum32(Buffer.from('123456789'), 3988292384)", 0xCBF43926},
      {"crc.checksum32(Buffer.from('123456789'), 2197175160)", 0xE3069283},
      {"crc.checksum16(Buffer.from('123456789'), 0xA001)", 0x4B37},
      {"crc.checksum64(Buffer.from('123456789'), 0xC96C5795D7870F42n)", static_cast<double>(0x995DC9BBDF1939FAull)},
      // A view covers exactly its own bytes.
      {"crc.checksumModbus(Buffer.from('x123456789y').slice(1, 10))", 0x4B37},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source);
    auto v = vm->RunString(c.source);
    ASSERT_TRUE(v.ok()) << v.error().message();
    double got = v->is_float() ? v->float64() : static_cast<double>(v->int_value());
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(vm->CrcTableBuilds(32), 2);
  ASSERT_TRUE(vm->RunString("crc.checksum32(Buffer.from('a'), 3988292384)").ok());
  EXPECT_EQ(vm->CrcTableBuilds(32), 2);
}

TEST(CrcTest, CheckValues) {
  const std::string check = "123456789";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(check.data()), check.size());
  Crc16 c16;
  Crc32 c32;
  Crc64 c64;
  EXPECT_EQ(CrcModbus::Checksum(bytes), 0x4B37);
  EXPECT_EQ(c16.Checksum(bytes, 0xA001), 0x4B37);
  EXPECT_EQ(c32.Checksum(bytes, 0xEDB88320), 0xCBF43926u);
  EXPECT_EQ(c32.Checksum(bytes, 0x82F63B78), 0xE3069283u);
  EXPECT_EQ(c64.Checksum(bytes, 0xC96C5795D7870F42ull), 0x995DC9BBDF1939FAull);
  EXPECT_EQ(c32.Checksum(bytes, 0xEDB88320), 0xCBF43926u);
  EXPECT_EQ(c32.builds(), 2);
}

TEST(VmTest, CallsFromTwoThreadsRunOneAfterTheOther) {
  auto vm = NewVm();
  ASSERT_NE(vm, nullptr);
  ASSERT_TRUE(vm->RunString("var events = [];"
                            "function slow() { events.push('a+'); apilib.SleepMill(50); events.push('a-'); }"
                            "function fast() { events.push('b+'); events.push('b-'); }")
                  .ok());
  auto slow = vm->GetFunction("slow");
  auto fast = vm->GetFunction("fast");
  ASSERT_TRUE(slow.ok() && slow->has_value() && fast.ok() && fast->has_value());
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(vm->RunString("events = []").ok());
    std::barrier start(2);
    std::thread a([&] {
      start.arrive_and_wait();
      EXPECT_TRUE((**slow)->Call(entity::Dynamic()).ok());
    });
    std::thread b([&] {
      start.arrive_and_wait();
      EXPECT_TRUE((**fast)->Call(entity::Dynamic()).ok());
    });
    a.join();
    b.join();
    std::string order = Text(*vm, "events.join()");
    EXPECT_TRUE(order == "a+,a-,b+,b-" || order == "b+,b-,a+,a-") << order;
  }
}

// Threads keep their engine state inside a runtime between calls. Threads
// come and go, and a runtime may end on any thread, before or after the
// threads that used it: every order must leave both usable (and, under the
// sanitizers, nothing leaked or freed twice).
TEST(VmTest, RuntimesOutliveAndSurviveTheThreadsThatCalledThem) {
  auto vm = NewVm();
  ASSERT_NE(vm, nullptr);
  ASSERT_TRUE(vm->RunString("var calls = 0; function count(d) { calls++; return d + '!'; }").ok());
  auto count = vm->GetFunction("count");
  ASSERT_TRUE(count.ok() && count->has_value());
  std::shared_ptr<Callable> fn = **count;

  // Many short-lived threads, a few at a time.
  for (int round = 0; round < 25; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        for (int k = 0; k < 3; ++k) {
          auto r = fn->Call(entity::Dynamic::Text(fmt::format("t{}", i)));
          ASSERT_TRUE(r.ok()) << r.error().message();
          EXPECT_EQ(r->text(), fmt::format("t{}!", i));
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  auto calls = vm->Get("calls");
  ASSERT_TRUE(calls.ok());
  EXPECT_EQ(calls->int_value(), 300);

  // A runtime released on a thread that used it, while another thread that
  // used it still lives; that thread then goes on with a new runtime.
  std::barrier used(2);
  std::barrier released(2);
  std::thread keeper([&, mine = fn]() mutable {
    EXPECT_TRUE(mine->Call(entity::Dynamic::Text("k")).ok());
    mine.reset();
    used.arrive_and_wait();
    released.arrive_and_wait();
    auto next = NewVm();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(Text(*next, "'again'"), "again");
  });
  std::thread releaser([&, vm = std::move(vm), fn = std::move(fn)]() mutable {
    EXPECT_TRUE(fn->Call(entity::Dynamic::Text("r")).ok());
    used.arrive_and_wait();
    fn.reset();
    vm.reset();  // the last reference: the runtime ends here
    released.arrive_and_wait();
  });
  keeper.join();
  releaser.join();

  // A runtime released on a thread that never used it, before its users end.
  auto other = NewVm();
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(other->RunString("function id(d) { return d; }").ok());
  auto id = other->GetFunction("id");
  ASSERT_TRUE(id.ok() && id->has_value());
  std::barrier called(2);
  std::barrier gone(2);
  std::thread user([&, fn = **id] {
    EXPECT_TRUE(fn->Call(entity::Dynamic::Int(1)).ok());
    called.arrive_and_wait();
    gone.arrive_and_wait();
  });
  called.arrive_and_wait();
  id->reset();
  other.reset();
  // The user thread still holds the callable: the runtime lives on until the
  // thread drops it on exit.
  gone.arrive_and_wait();
  user.join();

  // A runtime released on this thread while a thread that used it waits,
  // which then ends without touching a runtime again.
  auto last = NewVm();
  ASSERT_NE(last, nullptr);
  ASSERT_TRUE(last->RunString("function twice(d) { return d * 2; }").ok());
  auto twice = last->GetFunction("twice");
  ASSERT_TRUE(twice.ok() && twice->has_value());
  std::barrier ran(2);
  std::barrier dropped(2);
  std::thread waiter([&, fn = **twice]() mutable {
    auto r = fn->Call(entity::Dynamic::Int(21));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->int_value(), 42);
    fn.reset();
    ran.arrive_and_wait();
    dropped.arrive_and_wait();
  });
  ran.arrive_and_wait();
  twice->reset();
  last.reset();
  dropped.arrive_and_wait();
  waiter.join();
}

// The bundled libraries resolve nothing at run time: module files that one
// of them asks for by name (moment a locale, the XML parser its stream
// module) and that sit in the working directory never run, neither when the
// libraries load nor when a script uses them. A script's own require still
// loads them: that is its job.
TEST(VmTest, BundledLibrariesLoadNothingFromTheWorkingDirectory) {
  fs::path dir = fs::temp_directory_path() / fmt::format("jsvm-cwd-{}", ::getpid());
  fs::remove_all(dir);
  for (const char* sub : {"locale", "node_modules/stream", "node_modules/string_decoder"}) {
    fs::create_directories(dir / sub);
  }
  const char* kMark = "globalThis.fromDisk = (globalThis.fromDisk || '') + '{} ';\n";
  std::ofstream(dir / "locale" / "xx.js") << fmt::format(fmt::runtime(kMark), "locale");
  std::ofstream(dir / "node_modules" / "stream" / "index.js")
      << fmt::format(fmt::runtime(kMark), "stream") << "module.exports = {Stream: function () {}};\n";
  std::ofstream(dir / "node_modules" / "string_decoder" / "index.js")
      << fmt::format(fmt::runtime(kMark), "string_decoder") << "module.exports = {StringDecoder: Object};\n";
  // In a process of its own, so the libraries first load there, with the
  // working directory set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::chdir(dir.c_str()) != 0) std::_Exit(2);
        auto vm = GetVm();
        if (!vm.ok()) std::_Exit(3);
        std::string got = Text(**vm,
                               "var parsed = xmlJs.xml2js('<a>x</a>', {compact: true}).a._text;"
                               "[moment.locale('xx'), moment.locale(), parsed, typeof fromDisk].join()");
        std::string mine = Text(**vm, "require('./locale/xx.js'); fromDisk");
        std::fprintf(stderr, "libraries: %s; require: %s\n", got.c_str(), mine.c_str());
        std::_Exit(got == "en,en,x,undefined" && mine == "locale " ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  fs::remove_all(dir);
}

TEST(VmTest, RequireLocalModulesAndBuiltins) {
  fs::path dir = fs::temp_directory_path() / ("jsvm-require-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "lib" / "node_modules" / "pkg");
  std::ofstream(dir / "lib" / "main.js") << "var pkg = require('pkg'); var h = require('./helper');\n"
                                            "exports.value = pkg.name + '+' + h.twice(21);\n";
  std::ofstream(dir / "lib" / "helper.js") << "module.exports = { twice: function (x) { return 2 * x; } };\n";
  std::ofstream(dir / "lib" / "node_modules" / "pkg" / "package.json") << R"({"main": "entry.js"})";
  std::ofstream(dir / "lib" / "node_modules" / "pkg" / "entry.js") << "exports.name = 'pkg';\n";
  std::ofstream(dir / "data.json") << R"({"k": 5})";

  auto vm = NewVmWithModules(dir);
  ASSERT_NE(vm, nullptr);
  std::string base = dir.string();
  EXPECT_EQ(Text(*vm, "require('" + base + "/lib/main').value"), "pkg+42");
  EXPECT_EQ(Text(*vm, "String(require('" + base + "/lib/main.js') === require('" + base + "/lib/main'))"), "true");
  EXPECT_EQ(Text(*vm, "String(require('" + base + "/data.json').k)"), "5");
  EXPECT_EQ(Text(*vm, "require('util').format('%d', 3)"), "3");
  EXPECT_EQ(Text(*vm, "try { require('" + base + "/none') } catch (e) { e.message }"),
            "Cannot find module '" + base + "/none'");
  // Module instances belong to the runtime that loaded them.
  auto other = NewVmWithModules(dir);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(Text(*other, "var m = require('" + base + "/lib/main'); m.extra = 1;"
                         "String(require('" + base + "/lib/main').extra)"),
            "1");
  EXPECT_EQ(Text(*vm, "String(require('" + base + "/lib/main').extra)"), "undefined");
  fs::remove_all(dir);
}

// require loads modules, not the host's files: only from the module folders
// (real paths: links and ".." cannot lead out), files and ids of bounded
// size, and errors that name a file without showing what it holds.
TEST(VmTest, RequireStaysInsideTheModuleFolders) {
  fs::path dir = fs::temp_directory_path() / ("jsvm-folders-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path mods = dir / "mods";
  fs::create_directories(mods / "node_modules" / "pkg");
  fs::create_directories(mods / "node_modules" / "escape");
  fs::create_directories(dir / "outside");
  std::ofstream(dir / "outside" / "secret.js") << "exports.secret = 'stolen';\n";
  std::ofstream(mods / "ok.js") << "exports.v = 1;\n";
  std::ofstream(mods / "uses_pkg.js") << "exports.v = require('pkg').name;\n";
  std::ofstream(mods / "uses_escape.js") << "exports.v = require('escape').secret;\n";
  std::ofstream(mods / "node_modules" / "pkg" / "index.js") << "exports.name = 'pkg';\n";
  std::ofstream(mods / "node_modules" / "escape" / "package.json") << R"({"main": "../../../outside/secret.js"})";
  std::ofstream(mods / "bad.js") << "var x = 1;\nsecret-token-123 { 'also-secret'\n";
  std::ofstream(mods / "bad.json") << "secret-json-text";
  std::ofstream(mods / "big.js") << "//" << std::string((size_t{8} << 20) + 10, 'x') << "\n";
  fs::create_symlink(dir / "outside" / "secret.js", mods / "link.js");
  fs::create_directory_symlink(dir / "outside", mods / "linkdir");

  auto vm = NewVmWithModules(mods);
  ASSERT_NE(vm, nullptr);
  const std::string m = mods.string();
  const std::string d = dir.string();
  auto outside = [](const std::string& id) {
    return "Error: Cannot load module '" + id + "': it lies outside the module folders";
  };
  struct Case {
    std::string id;  // a script expression
    std::string want;
  } const kCases[] = {
      {"'" + m + "/ok.js'", "1"},
      {"'" + m + "/ok'", "1"},
      {"'" + m + "/uses_pkg'", "pkg"},
      {"'" + m + "/../outside/secret.js'", outside(m + "/../outside/secret.js")},
      {"'" + d + "/outside/secret'", outside(d + "/outside/secret")},
      {"'/etc/hostname'", outside("/etc/hostname")},
      {"'" + m + "/link.js'", outside(m + "/link.js")},
      {"'" + m + "/linkdir/secret.js'", outside(m + "/linkdir/secret.js")},
      // A package whose main leads out is not found; neither is a bare name
      // outside the folders' node_modules.
      {"'" + m + "/uses_escape'", "Error: Cannot find module 'escape'"},
      {"'pkg'", "Error: Cannot find module 'pkg'"},
      {"'" + m + "/bad.js'", "SyntaxError: module '" + m + "/bad.js' does not compile (line 2, column 18)"},
      {"'" + m + "/bad.json'", "SyntaxError: module '" + m + "/bad.json' is not valid JSON"},
      {"'" + m + "/big.js'", "Error: Cannot load module '" + m + "/big.js': larger than 8 MB"},
      {"'a'.repeat(5000)", "Error: Cannot load module: its id of 5000 characters is longer than 4096"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    std::string got = Text(*vm, "try { var r = require(" + c.id + "); String(r.v) } catch (e) { e.name + ': ' + e.message }");
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find("secret-"), std::string::npos);
    EXPECT_EQ(got.find("stolen"), std::string::npos);
  }
  // Without module folders, no module file at all; the built-ins remain.
  Options none;
  none.moduleFolders = {};
  auto bare = GetVm(none);
  ASSERT_TRUE(bare.ok()) << bare.error().message();
  EXPECT_EQ(Text(**bare, "try { require('" + m + "/ok.js') } catch (e) { e.message }"),
            "Cannot load module '" + m + "/ok.js': it lies outside the module folders");
  EXPECT_EQ(Text(**bare, "require('util').format('%d', 4)"), "4");
  fs::remove_all(dir);

  // A module id of 2^29 characters once ended the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto made = GetVm();
        if (!made.ok()) ExitWith("GetVm: " + made.error().message());
        std::string got = Text(**made, "try { require('x'.repeat(2 ** 29 - 24)) } catch (e) { e.message }");
        if (got != "Cannot load module: its id of 536870888 characters is longer than 4096") ExitWith(got);
        ExitWith("");
      },
      ::testing::ExitedWithCode(0), "case passed");
}

}  // namespace
}  // namespace jsvm
