/*
 * Runs a real CoapDriver on loopback UDP ports and checks it from both ends: requests are encoded
 * here and sent through a test client, and the resulting points and log lines are read back from
 * FakeApp and LogFile. A message goes from its route to the route's script, then to the app as
 * points, and last back to the sender as a reply. Since the reply waits for the write outcomes, a
 * test may read Points right after an answer; where no answer comes it has to poll or wait.
 * Message ids differ between requests unless a test wants a retransmission.
 */
#include "drivers/coap/services/coap_driver.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/coap/models/schema.h"
#include "drivers/coap/mycoap/message.h"
#include "drivers/coap/mycoap/dtls/tests/dtls_client.h"
#include "drivers/coap/mycoap/tests/server.h"
#include "sdk/entity/json.h"
#include "sdk/config/config.h"
#include "sdk/sync/mutex.h"
#include "sdk/sync/thread.h"
#include "tests/support/eventually.h"

namespace services {
namespace {

using mycoap::test::Client;
using mycoap::test::Eventually;
using mycoap::test::LogFile;
using nlohmann::json;
using namespace std::chrono_literals;

// An App that keeps the points written to it.
class FakeApp : public driver::App {
 public:
  errors::Error FindDevice(const context::Context&, const std::string&, const std::string&,
                           entity::Dynamic*) override {
    return errors::Error();
  }
  std::string GetProjectId() const override { return "p"; }
  void LogDebug(const std::string&, const std::string&, const entity::Dynamic&) override {}
  void LogError(const std::string&, const std::string&, const entity::Dynamic&) override {}
  void LogInfo(const std::string&, const std::string&, const entity::Dynamic&) override {}
  void LogWarn(const std::string&, const std::string&, const entity::Dynamic&) override {}
  errors::Error RunLog(const context::Context&, const entity::Log&) override { return errors::Error(); }
  [[noreturn]] void Start(std::shared_ptr<driver::Driver>) override { std::abort(); }
  errors::Error UpdateTableData(const context::Context&, const std::string&, const std::string&,
                                const entity::DynamicMap&) override {
    return errors::Error();
  }
  errors::Error WriteEvent(const context::Context&, const entity::Event&) override { return errors::Error(); }
  errors::Error WritePoints(const entity::Point& point) override {
    concurrent::MutexLock l(&mu_);
    // The point is kept before the outcome is chosen, so Points also shows the writes that FailFor
    // made fail.
    points_.push_back(point);
    return point.ID == failing_ ? errors::New("broker gone") : errors::Error();
  }
  errors::Error WriteWarning(const entity::Warn&) override { return errors::Error(); }
  errors::Error WriteWarningRecovery(const std::string&, const std::string&, const entity::WarnRecovery&) override {
    return errors::Error();
  }
  // While holding, a write's outcome waits until Release, as a broker's
  // acknowledgement would.
  void WritePointsAsync(const entity::Point& point, std::function<void(errors::Error)> done) override {
    // WritePoints takes mu_ itself, so it has to run before the lock below. A held write is
    // therefore already visible in Points, which lets a test wait until its writes are pending.
    errors::Error err = WritePoints(point);
    {
      concurrent::MutexLock l(&mu_);
      if (holding_) {
        held_.push_back([done, err] { done(err); });
        return;
      }
    }
    // Called without mu_: the callback runs driver code, and if that came back into this app it
    // would lock the mutex a second time.
    done(err);
  }
  void Hold() {
    concurrent::MutexLock l(&mu_);
    holding_ = true;
  }
  void Release() {
    std::vector<std::function<void()>> held;
    {
      concurrent::MutexLock l(&mu_);
      holding_ = false;
      // The callbacks are moved out under the lock and run after it is dropped, on the thread that
      // called Release. With holding_ already false, a write made meanwhile completes at once
      // instead of landing in the list just emptied.
      held.swap(held_);
    }
    for (auto& f : held) f();
  }

  std::vector<entity::Point> Points() const {
    concurrent::MutexLock l(&mu_);
    return points_;
  }
  void FailFor(std::string device) {
    concurrent::MutexLock l(&mu_);
    failing_ = std::move(device);
  }

 private:
  mutable concurrent::Mutex mu_;
  std::vector<entity::Point> points_ ABSL_GUARDED_BY(mu_);
  std::string failing_ ABSL_GUARDED_BY(mu_);
  bool holding_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> held_ ABSL_GUARDED_BY(mu_);
};

// A confirmable (or not) POST to `path` with `payload`.
std::string Request(const std::string& path, const std::string& payload, uint16_t mid, bool confirmable = true,
                    std::string token = "\x01\x02") {
  mycoap::Message m;
  m.type = confirmable ? mycoap::kConfirmable : mycoap::kNonConfirmable;
  m.code = mycoap::kPost;
  m.messageId = mid;
  m.token = std::move(token);
  size_t start = 0;
  // Empty segments are dropped, so /sensors/temp and sensors/temp both give the two Uri-Path
  // options sensors and temp. For sensors/temp (12 characters) start takes the values 0, 8 and 13,
  // and 13 ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) m.options.push_back({mycoap::kUriPath, path.substr(start, end - start)});
    start = end + 1;
  }
  m.payload = payload;
  auto bytes = mycoap::Encode(m);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::string();
}

// The reply's code and payload, or "none".
std::string Answer(const std::optional<std::string>& datagram) {
  if (!datagram) return "none";
  auto m = mycoap::Parse(*datagram);
  if (!m.ok()) return "unparsable";
  // A CoAP code has its class in the upper three bits and its detail in the lower five: 0x45
  // prints as 2.05 and 0x84 as 4.04. An empty payload still leaves the space after the code, so
  // tests expect "4.04 " with a blank at the end.
  return fmt::format("{}.{:02} {}", m->code >> 5, m->code & 0x1f, m->payload);
}

// Method, URL, script and data points sit at table level, so the devices have to inherit them.
// Tests change the returned JSON where a device needs settings of its own, such as a psk.
json Table(const std::string& id, const std::string& url, const std::string& script,
           std::vector<std::string> devices, json tags = json::array()) {
  json t = {{"id", id},
            {"device", {{"settings", {{"method", "POST"}, {"url", url}, {"script", script}}}, {"tags", tags}}},
            {"devices", json::array()}};
  for (const std::string& d : devices) {
    // The build logs an error for a device without a script setting, as BuildRules shows for b1; a
    // script that is only a comment keeps that line out of the other tests' logs.
    t["devices"].push_back({{"id", d}, {"device", {{"settings", {{"script", "// parsed by the table"}}}}}});
  }
  return t;
}

const json kTags = json::array({{{"id", "t1"}, {"name", "one"}}, {{"id", "t2"}, {"name", "two"}, {"fixed", 1}}});

class CoapDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start checks this ID and refuses driver-coap1, for example. Cfg is global and one test
    // changes it, so it is set anew before each test.
    driver::Cfg.Driver.ID = "driver-coap";
    DriverOptions options;
    // Port 0 lets the system pick a free port, so tests can run side by side; StartWith reads the
    // real number afterwards. Four handler threads make overlapping script calls possible, which
    // ScriptCallsOfOneStartRunOneAtATime needs to prove anything.
    options.address = "127.0.0.1:0";
    options.listener.handlerThreads = 4;
    driver_ = std::make_unique<CoapDriver>(options);
  }

  // Starts with `tables` and waits for the listener.
  void StartWith(const json& tables) {
    // May be called again on a running driver, which then swaps the configuration. A failed ASSERT
    // in here returns from this helper only, so the test that called it goes on.
    json config = {{"tables", tables}};
    ASSERT_TRUE(driver_->Start(context::Context(), app_, config.dump()).ok());
    ASSERT_TRUE(Eventually([&] { return driver_->ListenPort() != 0; }));
    port_ = driver_->ListenPort();
  }

  std::string Send(const std::string& path, const std::string& payload, uint16_t mid, bool confirmable = true) {
    return Answer(client_.Exchange(port_, Request(path, payload, mid, confirmable)));
  }
  // For a message that must get no answer: a short wait, since silence
  // cannot be proven by waiting longer.
  std::string SendUnanswered(const std::string& path, const std::string& payload, uint16_t mid,
                             bool confirmable = true) {
    client_.Send(port_, Request(path, payload, mid, confirmable));
    return Answer(client_.Receive(kSilence));
  }

  static constexpr std::chrono::milliseconds kSilence{500};

  std::vector<std::string> Messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& [l, m] : log_.Records()) {
      if (l == level) out.push_back(m);
    }
    return out;
  }
  bool Logged(const std::string& level, const std::string& text) const {
    for (const std::string& m : Messages(level)) {
      // The whole text has to match; a test that knows just the start of a message goes through
      // Messages instead.
      if (m == text) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the driver goes before the app it was started with
  // and before the log. Tests that need other options put a new driver into driver_.
  LogFile log_;
  FakeApp app_;
  std::unique_ptr<CoapDriver> driver_;
  Client client_;
  int port_ = 0;
};

TEST_F(CoapDriverTest, FixedAnswers) {
  context::Context ctx;
  // None of these calls needs a configuration: they are made on a driver that was never started.
  // Run, WriteTag and HttpProxy give an absent value, while BatchRun returns an error.
  EXPECT_EQ(*driver_->Schema(ctx, app_), models::Schema());
  auto debug = driver_->Debug(ctx, app_, {'x'});
  ASSERT_TRUE(debug.ok());
  EXPECT_EQ(entity::ToJson(*debug).value(), "[1,2,3]");
  EXPECT_EQ(driver_->BatchRun(ctx, app_, {}).error().message(), "未实现");
  EXPECT_TRUE(driver_->Run(ctx, app_, {})->is_absent());
  EXPECT_TRUE(driver_->WriteTag(ctx, app_, {})->is_absent());
  EXPECT_TRUE(driver_->HttpProxy(ctx, app_, "GET", {}, {})->is_absent());
  EXPECT_TRUE(driver_->Stop(ctx, app_).ok());  // without a Start
}

TEST_F(CoapDriverTest, StartsThatServeNothing) {
  driver::Cfg.Driver.ID = "driver-coap1";
  auto wrong = driver_->Start(context::Context(), app_, R"({"tables":[]})");
  EXPECT_EQ(wrong.message(), "驱动ID：driver-coap1 错误，无法启动");
  driver::Cfg.Driver.ID = "driver-coap";
  // tables must be a list; an object fails to parse, and the same error goes to the caller and
  // into the log.
  auto bad = driver_->Start(context::Context(), app_, R"({"tables":{}})");
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(Logged("ERROR", "解析配置错误：" + bad.message()));
  // Having no tables does not fail the start: it reports success, logs an error and leaves the
  // listener unopened, so the port stays 0.
  EXPECT_TRUE(driver_->Start(context::Context(), app_, R"({"tables":[]})").ok());
  EXPECT_TRUE(Logged("ERROR", "未关联数据表"));
  EXPECT_EQ(driver_->ListenPort(), 0);
  EXPECT_EQ(driver_->Listener(), nullptr);
}

// The default script's payload, confirmable: one point for the device with
// both values as floats, and the acknowledgement byte for byte.
TEST_F(CoapDriverTest, DefaultScriptWritesOnePointAndAcknowledges) {
  StartWith(json::array({Table("tb", "/sensors/temp", models::DefaultScript(), {"d1"}, kTags)}));
  const std::string payload = R"({"id":"d1","device":{"tags":[{"id":"t1","value":1},{"id":"t2","value":2.5}]}})";
  auto reply = client_.Exchange(port_, Request("sensors/temp", payload, 0x1234));
  ASSERT_TRUE(reply);
  // 0x62 is version 1, type acknowledgement and a token of 2 bytes; 0x45 is 2.05. Then come the
  // request's own message id and token, 0xC0 for a Content-Format option of zero length (plain
  // text), and 0xFF before the payload.
  EXPECT_EQ(*reply, std::string("\x62\x45\x12\x34\x01\x02\xC0\xFF", 8) + "设备d1接收到数据");
  auto points = app_.Points();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].ID, "d1");
  EXPECT_EQ(points[0].Table, "tb");  // the table of the route's own configuration
  EXPECT_EQ(points[0].CID, "");
  EXPECT_GT(points[0].UnixTime, 0);
  ASSERT_TRUE(points[0].Fields);
  ASSERT_EQ(points[0].Fields->size(), 2u);
  EXPECT_EQ((*points[0].Fields)[0].Tag.ID, "t1");
  EXPECT_EQ((*points[0].Fields)[0].Value.kind(), entity::Kind::kFloat64);
  EXPECT_EQ((*points[0].Fields)[1].Tag.Fixed, 1);  // the whole data point travels with the value
  EXPECT_EQ((*points[0].Fields)[1].Value.float64(), 2.5);

  // Non-confirmable: written again, nothing sent back.
  EXPECT_EQ(SendUnanswered("sensors/temp", payload, 0x1235, /*confirmable=*/false), "none");
  // Without a reply nothing tells when the write is done, so the count is polled.
  EXPECT_TRUE(Eventually([&] { return app_.Points().size() == 2; }));
  // No id: the script returns a list, which is not a result.
  EXPECT_EQ(SendUnanswered("sensors/temp", R"({"device":{}})", 0x1236), "none");
  EXPECT_TRUE(Logged("WARN", "反序列化数据失败"));
}

TEST_F(CoapDriverTest, WhatScriptsReturn) {
  struct Case {
    const char* name;
    const char* script;
    const char* payload;
    std::string answer;
    std::vector<std::string> written;  // device:tag,tag in the order written
  };
  // In the case with two devices, five items become two points. Items are gathered by device in
  // order of first appearance: d2 takes the values 1 and 5, both under t1, and d1 follows with t2.
  // The item for nobody is dropped with a log line, and T1 is dropped because data-point ids,
  // unlike the keys of a result, are compared with letter case.
  const std::vector<Case> kCases = {
      {"Ack only", "function ParseHandle(d) { return {Ack: 'ok'} }", "x", "2.05 ok", {}},
      {"undefined", "function ParseHandle(d) { }", "x", "2.05 Data Received.", {}},
      {"throws", "function ParseHandle(d) { return JSON.parse(d) }", "not json", "none", {}},
      {"NaN", "function ParseHandle(d) { return {Points: [{nodeID: 'd1', tagID: 't1', value: NaN}]} }", "x", "none",
       {}},
      {"a function in the result", "function ParseHandle(d) { return {Ack: 'fn', f: function() {}} }", "x", "none",
       {}},
      {"two devices, repeated tag, unknown device and tag",
       "function ParseHandle(d) { return {Points: [{nodeID: 'd2', tagID: 't1', value: 1},"
       " {nodeID: 'nobody', tagID: 't1', value: 2}, {nodeID: 'd1', tagID: 't2', value: 3},"
       " {nodeID: 'd2', tagID: 'T1', value: 4}, {nodeID: 'd2', tagID: 't1', value: 5}]} }",
       "x",
       "2.05 Data Received.",
       {"d2:t1,t1", "d1:t2"}},
      {"invalid UTF-8 reaches the script as U+FFFD", "function ParseHandle(d) { return {Ack: d} }", "a\xff",
       "2.05 a\xEF\xBF\xBD", {}},
  };
  json tables = json::array();
  for (size_t i = 0; i < kCases.size(); ++i) {
    // Each case has its own route, /r0, /r1 and so on. Only the first table lists d1 and d2, since
    // a device listed by several tables has no table name in its points; scripts on the other
    // routes still reach them, as devices are looked up across the whole configuration.
    tables.push_back(
        Table(fmt::format("tb{}", i), fmt::format("/r{}", i), kCases[i].script,
              i == 0 ? std::vector<std::string>{"d1", "d2"} : std::vector<std::string>{fmt::format("x{}", i)}, kTags));
  }
  StartWith(tables);
  for (size_t i = 0; i < kCases.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    // Points pile up over the cases, so each case looks only at those added after its own request.
    const size_t before = app_.Points().size();
    const std::string path = fmt::format("r{}", i);
    const auto mid = static_cast<uint16_t>(100 + i);
    EXPECT_EQ(c.answer == "none" ? SendUnanswered(path, c.payload, mid) : Send(path, c.payload, mid), c.answer);
    std::vector<std::string> written;
    auto points = app_.Points();
    for (size_t k = before; k < points.size(); ++k) {
      std::string tags;
      for (const auto& f : *points[k].Fields) tags += (tags.empty() ? "" : ",") + f.Tag.ID;
      written.push_back(points[k].ID + ":" + tags);
    }
    EXPECT_EQ(written, c.written);
  }
  EXPECT_TRUE(Logged("ERROR", "未找到资产,ID=nobody"));
  EXPECT_TRUE(Logged("WARN", "序列化数据失败"));
}

TEST_F(CoapDriverTest, AFailedWriteIsLoggedAndStillAcknowledged) {
  StartWith(json::array({Table("tb", "/s", models::DefaultScript(), {"d1"}, kTags)}));
  // The app reports broker gone for d1. The sender gets the script's acknowledgement all the same,
  // so the failure shows in the log and not in the reply.
  app_.FailFor("d1");
  EXPECT_EQ(Send("s", R"({"id":"d1","device":{"tags":[{"id":"t1","value":1}]}})", 1), "2.05 设备d1接收到数据");
  EXPECT_TRUE(Logged("ERROR", "发送资产 [d1] 数据错误,broker gone"));
}

// The build's rules: duplicate URLs, inherited methods, missing scripts,
// scripts that fail, a parse function named only in a comment, routes by
// longest prefix, each route with its own script.
TEST_F(CoapDriverTest, BuildRules) {
  auto ack = [](const std::string& text) {
    // Doubled braces are fmt's escape for single ones; only the pair inside the quotes takes the
    // text.
    return fmt::format("function ParseHandle(d) {{ return {{Ack: '{}'}} }}", text);
  };
  json inherit = Table("t-inherit", "/data/", ack("prefix"), {"m1"});
  // own-url has a longer URL under the table's /data/ and a script of its own, so one table gives
  // two routes with different answers.
  inherit["devices"].push_back({{"id", "own-url"},
                                {"device", {{"settings", {{"url", "/data/temp"}, {"script", ack("exact")}}}}}});
  json no_method = Table("t-nomethod", "/nomethod", ack("x"), {});
  // With the method gone from the table and none on n1, there is nothing to inherit, which leads
  // to the error expected for n1 below.
  no_method["device"]["settings"].erase("method");
  no_method["devices"].push_back({{"id", "n1"}});
  json bare_device = Table("t-bare", "/bare", ack("bare"), {});
  // b1 has no settings at all: its missing script is logged, yet /bare is served by the table's
  // script.
  bare_device["devices"].push_back({{"id", "b1"}});
  // The comment-only script comes first: a global ParseHandle that an
  // earlier script defined would still be there for it to read.
  StartWith(json::array({
      Table("t-comment", "/comment", "// ParseHandle is not defined here", {"c1"}),
      inherit,
      Table("t-dup", "/data/", ack("second"), {"dup1"}),
      Table("t-syntax", "/syntax", "function ParseHandle( {", {"s1"}),
      Table("t-other", "/other", ack("other"), {"o1"}),
      no_method,
      bare_device,
  }));
  // data/temp fits both /data/ and /data/temp, and the longer one wins; data/x fits just the
  // prefix. data alone lacks the closing slash of /data/ and fits neither.
  EXPECT_EQ(Send("data/temp", "", 1), "2.05 exact");
  EXPECT_EQ(Send("data/x", "", 2), "2.05 prefix");
  EXPECT_EQ(Send("data", "", 3), "4.04 ");
  EXPECT_EQ(Send("other", "", 4), "2.05 other");
  // A script that does not compile gets no route, and the other tables of the same start are
  // served regardless.
  EXPECT_EQ(Send("syntax", "", 5), "4.04 ");
  EXPECT_EQ(SendUnanswered("comment", "", 6), "none");  // served, without a parse function
  EXPECT_EQ(Send("bare", "", 7), "2.05 bare");
  // t-dup asks for a URL that t-inherit already holds. The first one keeps it, which is why data/x
  // answered prefix and not second.
  EXPECT_TRUE(Logged("WARN", "Url **/data/** 已经在表**t-dup**设置过了"));
  EXPECT_TRUE(Logged("INFO", "设备=m1配置从模型继承Method"));
  EXPECT_TRUE(Logged("ERROR", "设备=n1未配置Method"));
  EXPECT_TRUE(Logged("ERROR", "设备=b1未配置自定义脚本"));
  bool syntax_logged = false;
  // The script engine's own wording follows this prefix, so only the start is compared; rfind with
  // position 0 matches nowhere else.
  for (const std::string& m : Messages("ERROR")) syntax_logged |= m.rfind("设备=t-syntax运行JavaScript错误: ", 0) == 0;
  EXPECT_TRUE(syntax_logged);
}

// A confirmable message sent again is acknowledged again, with the same
// bytes, but its points are written once.
TEST_F(CoapDriverTest, ARetransmissionIsAcknowledgedAndWrittenOnce) {
  StartWith(json::array({Table("tb", "/s", models::DefaultScript(), {"d1"}, kTags)}));
  // Both exchanges send the same bytes, message id 77 included, from the same socket; that is what
  // marks the second as a copy.
  const std::string request = Request("s", R"({"id":"d1","device":{"tags":[{"id":"t1","value":1}]}})", 77);
  auto first = client_.Exchange(port_, request);
  auto second = client_.Exchange(port_, request);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(app_.Points().size(), 1u);
  // The counter shows that the second answer came by way of the duplicate check, not from a second
  // pass that happened to write nothing.
  EXPECT_EQ(driver_->Listener()->DuplicatesAnswered(), 1u);
}

// Calls into one start's scripts never overlap, whichever route they come on.
TEST_F(CoapDriverTest, ScriptCallsOfOneStartRunOneAtATime) {
  // _state is shared by the scripts of one start, so the flag set on route /a is visible on /b. A
  // call that entered during the other's 100 ms sleep would find busy set and answer overlap.
  const char* script =
      "function ParseHandle(d) { if (_state.busy) return {Ack: 'overlap'}; _state.busy = true;"
      " apilib.SleepMill(100); _state.busy = false; return {Ack: 'alone'} }";
  StartWith(json::array({Table("ta", "/a", script, {"a1"}), Table("tb", "/b", script, {"b1"})}));
  // A socket of its own keeps the two replies apart. Both requests are sent before either answer
  // is read, so they are pending together.
  Client other;
  client_.Send(port_, Request("a", "", 1));
  other.Send(port_, Request("b", "", 2));
  EXPECT_EQ(Answer(client_.Receive()), "2.05 alone");
  EXPECT_EQ(Answer(other.Receive()), "2.05 alone");
}

// A new start replaces routes and scripts on the same socket while requests
// keep coming; a start without tables leaves the listener serving nothing.
TEST_F(CoapDriverTest, ANewStartReplacesRoutesAndScriptsAtOnce) {
  auto ack = [](const std::string& text) {
    return fmt::format("function ParseHandle(d) {{ return {{Ack: '{}'}} }}", text);
  };
  StartWith(json::array({Table("t1", "/a", ack("first"), {"d1"})}));
  const int port = port_;
  std::atomic<bool> stop{false};
  std::atomic<int> unanswered{0};
  // Sends without pause from a client of its own while the routes are swapped. Which text comes
  // back depends on the moment, so only silence counts as a failure.
  std::thread traffic([&] {
    Client c;
    for (uint16_t mid = 1000; !stop; ++mid) {
      std::string a = Answer(c.Exchange(port, Request("a", "", mid)));
      if (a == "none") ++unanswered;
    }
  });
  for (int round = 0; round < 5; ++round) {
    json tables = json::array({Table("t1", "/a", ack(fmt::format("round {}", round)), {"d1"}),
                               Table("t2", "/b", ack(fmt::format("b {}", round)), {"d2"})});
    ASSERT_TRUE(driver_->Start(context::Context(), app_, json{{"tables", tables}}.dump()).ok());
    EXPECT_EQ(driver_->ListenPort(), port);
    // The ids run from 1 to 10 over the five rounds, so no request repeats an earlier one. The
    // answer has to come from this round's script as soon as Start has returned.
    EXPECT_EQ(Send("a", "", static_cast<uint16_t>(round * 2 + 1)), fmt::format("2.05 round {}", round));
    EXPECT_EQ(Send("b", "", static_cast<uint16_t>(round * 2 + 2)), fmt::format("2.05 b {}", round));
  }
  // The thread has to end before the count is read, and before the Stop below, after which silence
  // is the expected result.
  stop = true;
  traffic.join();
  EXPECT_EQ(unanswered.load(), 0);

  // The listener stays open on the same port but has no routes: the sender gets 4.04, not silence.
  // It takes Stop to close the socket.
  ASSERT_TRUE(driver_->Start(context::Context(), app_, R"({"tables":[]})").ok());
  EXPECT_EQ(driver_->ListenPort(), port);
  EXPECT_EQ(Send("a", "", 50), "4.04 ");

  ASSERT_TRUE(driver_->Stop(context::Context(), app_).ok());
  EXPECT_TRUE(Eventually([&] { return driver_->ListenPort() == 0; }));
  EXPECT_EQ(SendUnanswered("a", "", 51), "none");
}

// A message handled by a script of one configuration writes its points
// under that configuration's table, even when a newer configuration is
// installed while the script runs. A device several tables list names no
// table (the writer refuses it).
TEST_F(CoapDriverTest, APointCarriesTheTableOfTheConfigurationWhoseScriptMadeIt) {
  const char* slow =
      "function ParseHandle(d) { apilib.SleepMill(300);"
      " return {Points: [{nodeID: 'd1', tagID: 't1', value: 1}]} }";
  const char* quick = "function ParseHandle(d) { return {Points: [{nodeID: 'd1', tagID: 't1', value: 2}]} }";
  StartWith(json::array({Table("tA", "/s", slow, {"d1"}, kTags)}));
  client_.Send(port_, Request("s", "", 1));
  // The first request has to be in before the new configuration is installed. Its script sleeps
  // for 300 ms, which gives the second start time to happen meanwhile.
  ASSERT_TRUE(Eventually([&] { return driver_->Listener()->Received() == 1; }));
  StartWith(json::array({Table("tB", "/s", quick, {"d1"}, kTags)}));
  // This answer belongs to the slow script, whose value goes out under tA although tB has been
  // installed by now.
  EXPECT_EQ(Answer(client_.Receive()), "2.05 Data Received.");
  EXPECT_EQ(Send("s", "", 2), "2.05 Data Received.");
  auto points = app_.Points();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].Table, "tA");
  EXPECT_EQ(points[1].Table, "tB");

  // d1 is listed by tC and by tD, so its point has an empty table even though the message came in
  // on tC's route.
  StartWith(json::array({Table("tC", "/s", quick, {"d1"}, kTags), Table("tD", "/d", quick, {"d1"}, kTags)}));
  EXPECT_EQ(Send("s", "", 3), "2.05 Data Received.");
  ASSERT_EQ(app_.Points().size(), 3u);
  EXPECT_EQ(app_.Points()[2].Table, "");
}

// Ids that would make the point land on another topic are refused when the
// configuration is built, each skipped with a line that names it.
TEST_F(CoapDriverTest, IdsThatCannotFormATopicAreSkipped) {
  const char* script =
      "function ParseHandle(d) { return {Points: [{nodeID: d, tagID: 't1', value: 1}]} }";
  // The length is given because the text has a NUL inside; without it the string would end after
  // d1 and equal the valid id next to it.
  const std::string nul_id("d1\0x", 4);
  StartWith(json::array({Table("bad/table", "/b", script, {"b1"}, kTags),
                         Table("tb", "/s", script, {"d1", nul_id, "d+", "ok"}, kTags)}));
  // A bad table id takes the whole table and its route away, hence 4.04; in tb only the devices
  // with bad ids are left out.
  EXPECT_EQ(Send("b", "b1", 1), "4.04 ");
  uint16_t mid = 2;
  for (const std::string& device : {std::string("d1"), std::string("d+"), std::string("ok")}) {
    // d+ is answered too: it is now an unknown device, so its item is dropped without a point. The
    // id with the NUL is checked through the log alone.
    EXPECT_EQ(Send("s", device, mid++), "2.05 Data Received.");
  }
  auto points = app_.Points();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].ID, "d1");
  EXPECT_EQ(points[1].ID, "ok");
  EXPECT_TRUE(Logged("ERROR",
                     "表=bad/table的id不能用于消息主题,已跳过: topic part \"bad/table\" holds \"/\", which MQTT "
                     "topics do not allow in an id"));
  EXPECT_TRUE(Logged("ERROR", "设备=" + nul_id + "的id不能用于消息主题,已跳过: topic part \"" + nul_id +
                                  "\" holds a NUL byte, which MQTT topics do not allow in an id"));
  EXPECT_TRUE(Logged("ERROR", "设备=d+的id不能用于消息主题,已跳过: topic part \"d+\" holds \"+\", which MQTT "
                              "topics do not allow in an id"));
}

// A whole start is bounded: one whose scripts take longer in all fails and
// leaves the configuration in force serving; a cancelled one too.
TEST_F(CoapDriverTest, AStartPastItsTimeLimitChangesNothing) {
  DriverOptions options;
  options.address = "127.0.0.1:0";
  // Ten endless scripts at 400 ms each come to 4 s, twice the start's limit, so the start has to
  // give up partway although each script is stopped by its own bound.
  options.script.callTimeout = 400ms;
  options.startTimeout = 2s;
  driver_ = std::make_unique<CoapDriver>(options);
  StartWith(json::array({Table("t1", "/a", "function ParseHandle(d) { return {Ack: 'kept'} }", {"d1"})}));
  const std::string looping = "for (;;) {}";
  json tables = json::array();
  for (int i = 0; i < 10; ++i) tables.push_back(Table(fmt::format("loop{}", i), fmt::format("/l{}", i), looping, {"x"}));
  const auto began = std::chrono::steady_clock::now();
  errors::Error err = driver_->Start(context::Context(), app_, json{{"tables", tables}}.dump());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);  // not the 10 × 400 ms the scripts would take
  EXPECT_EQ(err.message(), "start ran past its time limit (2s); the configuration in force stays");
  EXPECT_EQ(Send("a", "", 1), "2.05 kept");
  // The routes of the failed start were not installed, not even those whose scripts had already
  // been tried.
  EXPECT_EQ(Send("l0", "", 2), "4.04 ");

  auto [ctx, cancel] = context::WithCancel(context::Context());
  // Cancelled before Start is called. Its table also asks for /a, so the answer kept below proves
  // that the route was not replaced.
  cancel();
  EXPECT_EQ(driver_->Start(ctx, app_, json{{"tables", json::array({Table("t9", "/a", "", {"d"})})}}.dump()).message(),
            "start cancelled: context canceled");
  EXPECT_EQ(Send("a", "", 3), "2.05 kept");
}

// The start's deadline and its cancellation reach the script that is
// running: one that never ends is stopped then, not at its own (longer)
// limit.
TEST_F(CoapDriverTest, AStartEndsTheScriptItIsRunningWhenItsTimeIsUpOrItIsCancelled) {
  DriverOptions options;
  options.address = "127.0.0.1:0";
  // The script's own limit is far beyond the start's, so a start that returns early must have
  // stopped the script itself. The 30 s bounds below lie between the two and leave room for a slow
  // machine.
  options.script.callTimeout = 60s;
  options.startTimeout = 5s;  // room for a slow first runtime on a busy machine
  driver_ = std::make_unique<CoapDriver>(options);
  StartWith(json::array({Table("t1", "/a", "function ParseHandle(d) { return {Ack: 'kept'} }", {"d1"})}));
  const std::string looping = json{{"tables", json::array({Table("loop", "/l", "for (;;) {}", {"x"})})}}.dump();

  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(driver_->Start(context::Context(), app_, looping).message(),
            "start ran past its time limit (5s); the configuration in force stays");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);  // not the script's own 60 s
  EXPECT_TRUE(Logged("ERROR", "设备=loop运行JavaScript错误: script run stopped: the start ran past its time limit"));

  auto [ctx, cancel] = context::WithCancel(context::Context());
  // Cancels 300 ms into the start, well before its 5 s limit, so the expected message tells a
  // cancellation from a time-out.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  began = std::chrono::steady_clock::now();
  errors::Error cancelled = driver_->Start(ctx, app_, looping);
  const auto took = std::chrono::steady_clock::now() - began;
  canceller.join();
  EXPECT_EQ(cancelled.message(), "start cancelled: context canceled");
  EXPECT_LT(took, 30s);
  EXPECT_EQ(Send("a", "", 1), "2.05 kept");
}

// A listener that cannot open (its port taken, its thread refused) fails
// the start, and a later start opens it.
TEST_F(CoapDriverTest, AListenerThatCannotOpenFailsTheStart) {
  Client holder;
  // The socket stays bound while holder lives, so the driver finds the port in use.
  const int taken = holder.Bind();
  DriverOptions options;
  options.address = fmt::format("127.0.0.1:{}", taken);
  driver_ = std::make_unique<CoapDriver>(options);
  const json tables = json::array({Table("t1", "/a", "function ParseHandle(d) { return {Ack: 'up'} }", {"d1"})});
  errors::Error err = driver_->Start(context::Context(), app_, json{{"tables", tables}}.dump());
  // Only the start of the text is compared, as the reason that follows depends on the system.
  EXPECT_EQ(err.message().rfind("启动coap-server错误: ", 0), 0u) << err.message();
  EXPECT_EQ(driver_->ListenPort(), 0);

  options.address = "127.0.0.1:0";
  driver_ = std::make_unique<CoapDriver>(options);
  // Injects one failure for a thread of this name, so here the address is free and the thread is
  // what fails. The same driver object has to start afterwards, which it could not if the failed
  // try left it half open.
  concurrent::testing::FailThreadStarts(1, "coap-listener");
  err = driver_->Start(context::Context(), app_, json{{"tables", tables}}.dump());
  EXPECT_EQ(err.message(),
            "启动coap-server错误: cannot start thread coap-listener: Resource temporarily unavailable (injected)");
  EXPECT_EQ(driver_->ListenPort(), 0);
  StartWith(tables);
  EXPECT_EQ(Send("a", "", 1), "2.05 up");
}

// The reply waits for the broker's outcome of every point of its message,
// but the thread that received the message does not: with one handler
// thread, other messages are answered meanwhile.
TEST_F(CoapDriverTest, TheReplyWaitsForThePublishesNotTheThread) {
  DriverOptions options;
  options.address = "127.0.0.1:0";
  // A single handler thread makes the difference visible: were it blocked on the broker's outcome,
  // /q could not be answered before Release.
  options.listener.handlerThreads = 1;
  driver_ = std::make_unique<CoapDriver>(options);
  const char* two = "function ParseHandle(d) { return {Ack: 'both', Points: [{nodeID: 'd1', tagID: 't1', value: 1},"
                    " {nodeID: 'd2', tagID: 't1', value: 2}]} }";
  StartWith(json::array({Table("tb", "/s", two, {"d1", "d2"}, kTags),
                         Table("tq", "/q", "function ParseHandle(d) { return {Ack: 'quick'} }", {"q1"})}));
  app_.Hold();
  client_.Send(port_, Request("s", "", 1));
  // Both points are recorded, so the script has run and the message now waits on nothing but its
  // two outcomes.
  ASSERT_TRUE(Eventually([&] { return app_.Points().size() == 2; }));
  EXPECT_EQ(Send("q", "", 2), "2.05 quick");
  // q has been answered on this same socket, yet the reply to message 1 is still missing while its
  // outcomes are held.
  EXPECT_EQ(Answer(client_.Receive(kSilence)), "none");
  app_.Release();
  EXPECT_EQ(Answer(client_.Receive()), "2.05 both");
}

// A device with a key takes no points over plain UDP: they are dropped,
// counted and logged, and the reply is still sent. A session's identity
// writes only what its key covers.
TEST_F(CoapDriverTest, KeyedDevicesAreWrittenOnlyByTheirSessions) {
  const char* both = "function ParseHandle(d) { return {Ack: 'seen', Points: [{nodeID: 'open', tagID: 't1', value: 1},"
                     " {nodeID: 'locked', tagID: 't1', value: 2}]} }";
  json table = Table("tb", "/s", both, {"open", "locked"}, kTags);
  // Index 1 is locked, following the order of the list given to Table. The psk setting alone makes
  // it a keyed device.
  table["devices"][1]["device"]["settings"]["psk"] = "secret-of-locked";
  StartWith(json::array({table}));
  EXPECT_EQ(Send("s", "", 1), "2.05 seen");
  auto points = app_.Points();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].ID, "open");
  EXPECT_EQ(driver_->AccessRefusals().keyedDeviceOverPlainUdp.load(), 1u);
  // Bind gives the client's local port, which is the sender's port in the driver's log line.
  EXPECT_TRUE(Logged("WARN", "coap: points for device locked from 127.0.0.1:" + std::to_string(client_.Bind()) +
                                 " dropped: the device has a key and the message came without DTLS"));
  for (const auto& [level, msg] : log_.Records()) EXPECT_EQ(msg.find("secret-of-locked"), std::string::npos) << msg;

  // As a DTLS session would hand it over: the device's own identity writes
  // the device, not the one without a key.
  auto access = driver_->CurrentAccess();
  ASSERT_NE(access, nullptr);
  // No identity is configured, so the device's id serves as its identity.
  EXPECT_EQ(access->Keys().at("locked"), "secret-of-locked");
  EXPECT_EQ(access->MayWrite("locked", "locked"), Access::Verdict::kAllowed);
  EXPECT_EQ(access->MayWrite("locked", "open"), Access::Verdict::kNotThisIdentity);
}

// The same rules over real DTLS sessions: the driver opens its secure
// endpoint with the start's keys, the session's identity reaches the
// handler, refusals are counted, and a start that changes a key closes the
// sessions that used it.
TEST_F(CoapDriverTest, KeyedDevicesOverTheSecureEndpoint) {
  DriverOptions options;
  options.address = "127.0.0.1:0";
  options.listener.handlerThreads = 2;
  mycoap::dtls::Options dtls;
  dtls.address = "127.0.0.1:0";
  dtls.threads = 2;
  options.listener.dtls = dtls;
  driver_ = std::make_unique<CoapDriver>(options);
  // The payload names the device to write, so one script covers both permitted and refused writes.
  const char* one = "function ParseHandle(d) { return {Ack: 'got ' + d, Points: [{nodeID: d, tagID: 't1', value: 1}]} }";
  json table = Table("tb", "/s", one, {"open", "locked"}, kTags);
  table["devices"][1]["device"]["settings"]["psk"] = "secret-of-locked";
  StartWith(json::array({table}));
  // The secure endpoint has a port of its own beside the plain one, both picked by the system.
  const int secure_port = driver_->SecurePort();
  ASSERT_NE(secure_port, 0);
  EXPECT_EQ(driver_->Keys().Key("locked"), "secret-of-locked");

  mycoap::dtls::test::UdpClient session(secure_port, {"locked", "secret-of-locked"});
  ASSERT_TRUE(session.Handshake());
  auto exchange = [&](const std::string& payload, uint16_t mid) {
    // A failed send gives a text of its own, so that it is not mistaken for a missing answer.
    if (!session.Send(Request("s", payload, mid))) return std::string("not sent");
    return Answer(session.Receive(testing_support::kEventually));
  };
  EXPECT_EQ(exchange("locked", 1), "2.05 got locked");
  ASSERT_EQ(app_.Points().size(), 1u);
  EXPECT_EQ(app_.Points()[0].ID, "locked");
  // Not its device: answered, nothing written, counted.
  EXPECT_EQ(exchange("open", 2), "2.05 got open");
  EXPECT_EQ(app_.Points().size(), 1u);
  EXPECT_EQ(driver_->AccessRefusals().notThisIdentity.load(), 1u);
  EXPECT_TRUE(Logged("WARN", "coap: points for device open dropped: DTLS identity locked may not write it"));
  // The keyed device over plain UDP: dropped and counted.
  EXPECT_EQ(Send("s", "locked", 3), "2.05 got locked");
  EXPECT_EQ(app_.Points().size(), 1u);
  EXPECT_EQ(driver_->AccessRefusals().keyedDeviceOverPlainUdp.load(), 1u);

  // A start with another key for the device closes its session.
  table["devices"][1]["device"]["settings"]["psk"] = "new-secret";
  StartWith(json::array({table}));
  EXPECT_EQ(driver_->Keys().Key("locked"), "new-secret");
  // The closing of sessions is not tied to the return of Start, so the counter is polled.
  ASSERT_TRUE(Eventually([&] { return driver_->Listener()->SecureStats()->closedKeyChange == 1; }));
  EXPECT_EQ(driver_->Listener()->SecureStats()->sessionsOpen, 0u);
  // Whether the send fails or no reply comes is left open; what matters is that the old session no
  // longer gets the handler's answer.
  EXPECT_NE(exchange("locked", 4), "2.05 got locked");
  // The secure port is the one from before the second start, so the new key is taken up without
  // opening another endpoint.
  mycoap::dtls::test::UdpClient renewed(secure_port, {"locked", "new-secret"});
  ASSERT_TRUE(renewed.Handshake());
  ASSERT_TRUE(renewed.Send(Request("s", "locked", 5)));
  EXPECT_EQ(Answer(renewed.Receive(testing_support::kEventually)), "2.05 got locked");
  // Two points in all, one from the first session and one from the renewed one; the refused
  // messages and the one on the closed session added none.
  EXPECT_EQ(app_.Points().size(), 2u);

  for (const auto& [level, msg] : log_.Records()) {
    EXPECT_EQ(msg.find("secret-of-locked"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("new-secret"), std::string::npos) << msg;
  }
}

// A secure port that cannot be bound fails the start like a plain one, and
// nothing listens.
TEST_F(CoapDriverTest, SecurePortTakenFailsTheStart) {
  Client taken;
  ASSERT_TRUE(taken.ok());
  DriverOptions options;
  options.address = "127.0.0.1:0";
  mycoap::dtls::Options dtls;
  // Only the secure address is in conflict, while the plain one is free. Both ports have to be 0
  // afterwards, so the plain listener must not stay open on its own.
  dtls.address = fmt::format("127.0.0.1:{}", taken.Bind());
  options.listener.dtls = dtls;
  driver_ = std::make_unique<CoapDriver>(options);
  json config = {{"tables", json::array({Table("tb", "/s", "function ParseHandle(d) { return {} }", {"d1"})})}};
  errors::Error err = driver_->Start(context::Context(), app_, config.dump());
  EXPECT_EQ(err.message().rfind(fmt::format("启动coap-server错误: listen udp 127.0.0.1:{}: bind: ", taken.Bind()), 0), 0u)
      << err.message();
  EXPECT_EQ(driver_->ListenPort(), 0);
  EXPECT_EQ(driver_->SecurePort(), 0);
}

// Data points are merged by ID, and t1, which both sides have, field by field: what the device
// sets stays, and what it leaves unset comes from the table. Those known to one side only are
// carried over, so t1, t2 and t3 make three.
TEST(TagsMergeTest, DeviceDataPointsInheritTheTablesRules) {
  models::Tag table_t1;
  table_t1.ID = "t1";
  table_t1.Name = "table name";
  table_t1.Fixed = 2;
  table_t1.Mod = 0.1;
  table_t1.TagValue = entity::TagValue{0, 100, 0, 1000};
  table_t1.Range = entity::Range{};
  models::Tag table_t2;
  table_t2.ID = "t2";
  models::Tag device_t1;
  device_t1.ID = "t1";
  device_t1.Name = "own name";
  device_t1.Description = "own";
  device_t1.Mod = 2;
  models::Tag device_t3;
  device_t3.ID = "t3";

  std::vector<models::Tag> merged = tagsMerge({table_t1, table_t2}, {device_t1, device_t3});
  ASSERT_EQ(merged.size(), 3u);
  // Looked up by ID, so the check does not depend on the order of the merged list.
  std::map<std::string, models::Tag> by_id;
  for (const auto& t : merged) by_id[t.ID] = t;
  EXPECT_EQ(by_id["t1"].Name, "own name");
  EXPECT_EQ(by_id["t1"].Description, "own");
  EXPECT_EQ(by_id["t1"].Mod, 2);  // the device's own rule stays
  // Fixed, TagValue and Range are unset on the device, so the table's values fill in, whereas Mod
  // above keeps the device's 2 and not the table's 0.1.
  EXPECT_EQ(by_id["t1"].Fixed, 2);
  EXPECT_EQ(by_id["t1"].TagValue, table_t1.TagValue);
  EXPECT_TRUE(by_id["t1"].Range.has_value());
  EXPECT_TRUE(by_id.contains("t2"));
  EXPECT_TRUE(by_id.contains("t3"));
}

}  // namespace
}  // namespace services
