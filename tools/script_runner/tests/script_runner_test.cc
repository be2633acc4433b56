// Runs the real driver-coap-try binary: what it prints for a script that
// works, one that fails, a route that does not exist, bodies and replies
// longer than one block, and the broker's topic form.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/coap/models/schema.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test works in a scratch directory of its own: SetUp fills it with a tag list and the
// driver's default script, the test adds further scripts or configurations through Write, Try runs
// the binary to its end, and Published turns its standard output into topic and JSON pairs to
// compare. The directory is handed to the child process, so tests can name their files relative to
// it.
class ScriptRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name together keep tests apart, also when several test processes
    // run at the same time.
    dir_ = fs::temp_directory_path() /
           ("script-runner-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process IDs are reused, so a run that never reached TearDown may have left a directory of
    // the same name.
    fs::remove_all(dir_);
    // This creates dir_ as well, as the parent of "out", and must come before Write, because an
    // ofstream creates no directories.
    fs::create_directories(dir_ / "out");
    // temp exercises the conversion: a raw 215 times 0.1 is 21.5, inside -40 to 85, whereas the
    // raw number itself would be out of range and discarded. hum has neither scaling nor range, so
    // its value passes unchanged.
    Write("tags.json",
          R"([{"id":"temp","name":"temperature","mod":0.1,"fixed":1,"range":{"minValue":-40,"maxValue":85,"active":"discard"}},)"
          R"( {"id":"hum","name":"humidity"}])");
    Write("default.js", models::DefaultScript());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the full path for callers that need one. The temporary stream is closed at the end of
  // its statement, so the content is on disk before a child process starts. A name with a
  // subdirectory needs that directory created first.
  std::string Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name) << content;
    return (dir_ / name).string();
  }

  struct Result {
    int status;
    std::string out;
    std::string err;
  };
  Result Try(std::vector<std::string> args) {
    ChildProcess p(DRIVER_COAP_TRY_BINARY, args, dir_.string(), {}, (dir_ / "out").string());
    // Waiting comes before reading, so both streams are complete when they are copied into the
    // Result.
    int status = p.Wait();
    return {status, p.Stdout(), p.Stderr()};
  }
  // The published lines, without the time each point was stamped with.
  static std::vector<std::pair<std::string, json>> Published(const std::string& out) {
    // A list rather than a map: it keeps the printed order, and a topic published twice shows up
    // as two entries.
    std::vector<std::pair<std::string, json>> points;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("publish ")) continue;
      // "publish " is 8 characters long. The split is at " {" and not at the first space, because
      // a Kafka topic is printed with spaces, as in "data (key p2/t2/sensor-2)". For "publish
      // data/x {...}" brace is 14, and the topic is the 6 characters from 8 on.
      size_t brace = line.find(" {", 8);
      // With exceptions off, bad JSON yields a discarded value, which fails the caller's
      // comparison instead of ending the test with a throw. If no " {" is found, npos + 1 wraps to
      // 0 and the whole line is parsed, with that same result.
      json point = json::parse(line.substr(brace + 1), nullptr, false);
      if (point.is_object()) point.erase("time");
      points.emplace_back(line.substr(8, brace - 8), point);
    }
    return points;
  }

  fs::path dir_;
};

const std::string kPayload = R"({"id":"sensor-1","device":{"tags":[{"id":"temp","value":215},{"id":"hum","value":40.5}]}})";

TEST_F(ScriptRunnerTest, TheDefaultScriptPublishesAndReplies) {
  // Two devices are configured but the payload names only sensor-1, so one point is expected.
  // Without --config or --project the topic has the project "default" and the MQTT separator.
  Result r = Try({"--script", "default.js", "--tags", "tags.json", "--devices", "sensor-1,sensor-2", "--table",
                  "sensor-table", "--payload", kPayload});
  EXPECT_EQ(r.status, 0) << r.err;
  auto points = Published(r.out);
  // Both tags of the device travel in one message, as two entries of "fields".
  ASSERT_EQ(points.size(), 1u) << r.out;
  EXPECT_EQ(points[0].first, "data/default/sensor-table/sensor-1");
  EXPECT_EQ(points[0].second, (json{{"id", "sensor-1"}, {"cid", ""}, {"source", "device"},
                                    {"fields", {{"hum", 40.5}, {"temp", 21.5}}}, {"fieldTypes", nullptr}}));
  // The leading newline makes the reply a line of its own after the published point.
  EXPECT_TRUE(r.out.ends_with("\nreply 2.05 设备sensor-1接收到数据\n")) << r.out;
  EXPECT_EQ(r.err.find("level=ERROR"), std::string::npos) << r.err;
}

// What a device would get, and the driver's log line that says why.
TEST_F(ScriptRunnerTest, FailuresAsADeviceWouldMeetThem) {
  // The throw statement starts at column 27, the position the expected log line names.
  Write("throws.js", "function ParseHandle(d) { throw new Error('boom ' + d); }");
  Write("list.js", "function ParseHandle(d) { return []; }");
  // The text ends after 34 characters, hence the syntax error at 1:35. Unlike a script that fails
  // while running, which leaves the device without a reply, this one leaves its path answering
  // 4.04.
  Write("broken.js", "function ParseHandle(d) { return {");
  // A point for an unknown device is logged and not published, yet the device still gets 2.05 and
  // the exit status is 0.
  Write("unknown.js", "function ParseHandle(d) { return {Points: [{nodeID: 'nobody', tagID: 'hum', value: 1}]}; }");
  struct Case {
    std::string script;
    std::vector<std::string> extra;
    int status;
    std::string out;  // all of standard output
    std::string err;  // a part of standard error
  } const kCases[] = {
      {"throws.js", {"--payload", "x"}, 1,
       "no reply: a device would get no acknowledgement and send the message again (see the log lines above)\n",
       R"(level=ERROR msg="脚本ParseHandle执行错误,url:/try,Error: boom x at 1:27")"},
      {"list.js", {"--payload", "x"}, 1,
       "no reply: a device would get no acknowledgement and send the message again (see the log lines above)\n",
       "level=WARN msg=反序列化数据失败"},
      {"broken.js", {"--payload", "x"}, 1, "reply 4.04\n",
       R"(level=ERROR msg="设备=table运行JavaScript错误: SyntaxError: Unexpected end of input at 1:35")"},
      {"unknown.js", {"--payload", "x"}, 0, "reply 2.05 Data Received.\n", R"(level=ERROR msg="未找到资产,ID=nobody")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.script + " " + c.out);
    std::vector<std::string> args{"--script", c.script, "--tags", "tags.json", "--devices", "sensor-1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Result r = Try(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Comparing the whole output also proves that no point was published.
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // A path no route serves.
  Write("start.json",
        json{{"tables",
              {{{"id", "t"},
                {"device", {{"settings", {{"method", "POST"}, {"url", "/here"}, {"script", models::DefaultScript()}}}}},
                {"devices", {{{"id", "sensor-1"}}}}}}}}
            .dump());
  // --url is used as given, without a check against the configured routes, so the request really
  // goes out and the listener answers it. Code class 4 gives exit status 1.
  Result r = Try({"--start", "start.json", "--url", "/elsewhere", "--payload", kPayload});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "reply 4.04\n");
}

// Payloads given as a file or in hex, bodies and replies longer than one
// block, a non-confirmable message, console output of the script.
TEST_F(ScriptRunnerTest, PayloadFormsBlocksAndNonConfirmable) {
  // The point carries the length the script saw, which shows whether a split body arrived whole.
  // Joining 3001 empty elements gives 3000 times "r", a reply too long for one block of 1024
  // bytes.
  Write("echo.js",
        "function ParseHandle(d) { console.warn('got %d chars, first %j', d.length, d.charCodeAt(0));"
        " return {Points: [{nodeID: 'sensor-1', tagID: 'hum', value: d.length}],"
        " Ack: d.length > 3000 ? new Array(3001).join('r') : 'len ' + d.length}; }");
  // 5000 bytes go out as five blocks: four of 1024 and a last one of 904.
  const std::string big = Write("big.txt", std::string(5000, 'b'));
  struct Case {
    std::vector<std::string> payload;
    std::string reply;
    double hum;
    std::string console;
  } const kCases[] = {
      {{"--payload", "abc"}, "reply 2.05 len 3", 3, "got 3 chars, first 97"},
      // Bytes that are not UTF-8 reach the script as U+FFFD.
      {{"--payload-hex", "ff 41"}, "reply 2.05 len 2", 2, "got 2 chars, first 65533"},
      {{"--payload-file", big}, "reply 2.05 " + std::string(3000, 'r'), 5000, "got 5000 chars, first 98"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.payload.back());
    std::vector<std::string> args{"--script", "echo.js", "--tags", "tags.json", "--devices", "sensor-1"};
    args.insert(args.end(), c.payload.begin(), c.payload.end());
    Result r = Try(args);
    EXPECT_EQ(r.status, 0) << r.err;
    auto points = Published(r.out);
    // One point even for the five-block body: the script runs once, on the assembled payload.
    ASSERT_EQ(points.size(), 1u) << r.out;
    EXPECT_EQ(points[0].second["fields"], (json{{"hum", c.hum}}));
    EXPECT_TRUE(r.out.ends_with("\n" + c.reply + "\n")) << r.out.substr(0, 300);
    EXPECT_NE(r.err.find("level=WARN msg=\"" + c.console + "\""), std::string::npos) << r.err;
  }
  Result r = Try({"--script", "echo.js", "--tags", "tags.json", "--devices", "sensor-1", "--non", "--payload", "abcd"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(Published(r.out).size(), 1u) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nhandled (non-confirmable: a device gets no reply)\n")) << r.out;
}

// The topic as the configured broker carries it, from the driver's own
// configuration; a start configuration from a file, its route by table.
TEST_F(ScriptRunnerTest, TopicsFollowTheConfiguredBrokerAndProject) {
  // The payload below names sensor-2, which only t2 has, so a request sent to the route of t1
  // would not publish the expected point.
  json start = {{"tables",
                 {{{"id", "t1"},
                   {"device", {{"settings", {{"method", "POST"}, {"url", "/one"}, {"script", models::DefaultScript()}}},
                               {"tags", {{{"id", "hum"}}}}}},
                   {"devices", {{{"id", "sensor-1"}}}}},
                  {{"id", "t2"},
                   {"device", {{"settings", {{"method", "POST"}, {"url", "/two"}, {"script", models::DefaultScript()}}},
                               {"tags", {{{"id", "hum"}}}}}},
                   {"devices", {{{"id", "sensor-2"}}}}}}}};
  Write("start.json", start.dump());
  fs::create_directories(dir_ / "rabbit");
  Write("rabbit/config.yaml", "project: p1\nmq:\n  type: rabbit\n");
  fs::create_directories(dir_ / "kafka");
  // The capital K checks that the queue type is compared without regard to case.
  Write("kafka/config.yaml", "project: p2\nmq:\n  type: Kafka\n");
  const std::string payload = R"({"id":"sensor-2","device":{"tags":[{"id":"hum","value":7}]}})";
  struct Case {
    std::vector<std::string> args;
    std::string topic;
  } const kCases[] = {
      {{"--table", "t2"}, "data/default/t2/sensor-2"},
      {{"--url", "/two", "--project", "px"}, "data/px/t2/sensor-2"},
      {{"--table", "t2", "--config", "rabbit"}, "data.p1.t2.sensor-2"},
      {{"--table", "t2", "--config", "kafka"}, "data (key p2/t2/sensor-2)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.topic);
    std::vector<std::string> args{"--start", "start.json", "--payload", payload};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Try(args);
    EXPECT_EQ(r.status, 0) << r.err;
    auto points = Published(r.out);
    ASSERT_EQ(points.size(), 1u) << r.out << r.err;
    EXPECT_EQ(points[0].first, c.topic);
    EXPECT_EQ(points[0].second["fields"], (json{{"hum", 7.0}}));
  }
  // Two routes and neither named: which one is for the operator to say.
  Result r = Try({"--start", "start.json", "--payload", payload});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("the start configuration has 2 routes: give --url or --table"), std::string::npos) << r.err;
}

// Each case passes the checks that come before its own. A bad hex string or unknown option fails
// while the arguments are read, the missing ones are found afterwards, and the unreadable start
// file only when the configuration is loaded.
TEST_F(ScriptRunnerTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } const kCases[] = {
      {{"--payload", "x"}, "give either --start or --script"},
      {{"--script", "default.js", "--payload", "x"}, "--script needs --tags"},
      {{"--script", "default.js", "--tags", "tags.json"}, "give --payload, --payload-file or --payload-hex"},
      {{"--script", "default.js", "--tags", "tags.json", "--payload-hex", "abc"},
       "--payload-hex: an odd number of hex digits"},
      {{"--script", "default.js", "--tags", "tags.json", "--bogus", "1"}, "unknown option: --bogus"},
      {{"--start", "nowhere.json", "--payload", "x"}, "cannot read nowhere.json"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    Result r = Try(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Usage errors go to standard error alone, so a reader of standard output never takes one for
    // a result.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
