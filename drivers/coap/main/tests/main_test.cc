// Runs the real driver-coap binary and checks its start-up lines and exit
// statuses.

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/ports.h"

namespace {

namespace fs = std::filesystem;

// Gives a test a scratch directory of its own, with etc for the configuration file and out for the
// child's output, and removes it afterwards. The tests follow one path: WriteConfig, Run, then
// Wait or a signal, and last a look at what the process printed.
class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps two runs of the test binary on one machine apart, and the test name
    // keeps tests of one run apart.
    dir_ = fs::temp_directory_path() /
           ("main-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that was killed before TearDown may have left a directory
    // of the same name; a stale configuration in it would change the result.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "etc");
    fs::create_directories(dir_ / "out");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary, so the file is flushed and closed when the statement ends, before a
  // child can read it. A second call in the same test replaces the earlier content.
  void WriteConfig(const std::string& content) { std::ofstream(dir_ / "etc" / "config.yaml") << content; }

  // The children of one test are all given the same out directory. The result is a pointer so that
  // a test can put a second child in the same variable.
  std::unique_ptr<ChildProcess> Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return std::make_unique<ChildProcess>(DRIVER_COAP_BINARY, args, dir_.string(), env, (dir_ / "out").string());
  }

  fs::path dir_;
  // Where nothing answers: the platform in these tests, or a broker.
  test_support::ClosedPort closed_;
};

// Matches 20 characters: ten of date, a space, eight of time and a space.
const std::regex kDatePrefix(R"re(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )re");

// A table of starts that must fail or end early. Status 1 goes with a configuration that cannot be
// read or decoded, status 2 with bad flags, the help text and a missing identity.
TEST_F(MainTest, FailureLinesAndExitStatuses) {
  struct Case {
    std::string name;
    std::string config;  // empty: no file
    std::vector<std::string> args;
    // Upper-case dotted names stand for configuration keys. DRIVERGRPC.WAITTIME takes effect
    // although the file lacks that key, whereas DRIVER.NAME does not make up for a missing
    // driver.name: that case still expects the error.
    std::map<std::string, std::string> env;
    int status;
    std::string line;  // a line of standard error, after any date prefix
  } const kCases[] = {
      {"unknown flag", "x: 1\n", {"--nope"}, {}, 2, "flag provided but not defined: --nope"},
      {"help", "x: 1\n", {"--help"}, {}, 2, "  --serviceId string"},
      {"no config file", "", {"--serviceId=s"}, {{"SERVICEID", "s"}}, 1,
       "读取配置错误, Config File \"config\" Not Found in"},
      {"bad duration in environment", "driver:\n  id: driver-coap\n  name: x\n", {"--serviceId=s"},
       {{"DRIVERGRPC.WAITTIME", "5"}}, 1,
       "配置解析错误:  error decoding 'driverGrpc.waitTime': time: missing unit in duration \"5\""},
      {"no service id", "driver:\n  id: driver-coap\n  name: x\n", {}, {}, 2, "服务id不能为空"},
      {"no driver name", "driver:\n  id: driver-coap\n", {"--serviceId", "s1"}, {{"DRIVER.NAME", "x"}}, 2,
       "驱动id或name不能为空"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so the file of the previous case has to go, or a case with an
    // empty config would find it. Removing a file that is not there is no error.
    fs::remove(dir_ / "etc" / "config.yaml");
    if (!c.config.empty()) WriteConfig(c.config);
    auto p = Run(c.args, c.env);
    // Waiting first means that the text read below is all the process wrote.
    EXPECT_EQ(p->Wait(), c.status);
    std::string err = p->Stderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
  }
}

// The service id is left out so that the process ends by itself right after the identity check,
// with just the two lines to compare.
TEST_F(MainTest, VersionLineComesBeforeIdentityChecks) {
  WriteConfig("driver:\n  id: driver-coap\n  name: x\n");
  auto p = Run({});
  EXPECT_EQ(p->Wait(), 2);
  std::string err = p->Stderr();
  std::smatch m;
  // An assertion that stops the test, because the length of the match is used below. The match
  // refers into err, which therefore has to stay unchanged.
  ASSERT_TRUE(std::regex_search(err, m, kDatePrefix)) << err;
  // The date is cut off once, at the front, and the rest is compared whole: the second line must
  // carry no date, and nothing else may be printed.
  EXPECT_EQ(err.substr(m.length()), std::string("版本： ") + DRIVER_COAP_VERSION + "\n服务id不能为空\n");
}

TEST_F(MainTest, VersionFlagPrintsTheVersionAndStartsNothing) {
  // No configuration file at all: --version needs none.
  for (const char* arg : {"--version", "--version=true"}) {
    SCOPED_TRACE(arg);
    auto p = Run({arg, "--serviceId", "s1"});
    EXPECT_EQ(p->Wait(), 0);
    EXPECT_EQ(p->Stdout(), std::string("driver-coap ") + DRIVER_COAP_VERSION + "\n");
    // An empty standard error also shows that the missing configuration file was not even
    // complained about.
    EXPECT_EQ(p->Stderr(), "");
  }
  // A value that is not a boolean counts as a flag error, hence status 2 and not the 0 of a
  // printed version.
  auto p = Run({"--version=maybe"});
  EXPECT_EQ(p->Wait(), 2);
  EXPECT_NE(p->Stderr().find("invalid boolean value \"maybe\" for --version"), std::string::npos) << p->Stderr();
}

// --check-config prints the effective configuration (passwords masked) and
// every finding, and exits 0 when a start would get past them, 2 otherwise.
TEST_F(MainTest, CheckConfigPrintsTheEffectiveConfigurationAndEveryFinding) {
  // Hosts are given as addresses so that the good case needs no name lookup. The password is there
  // to be searched for in the output.
  const std::string base =
      "driver:\n  id: driver-coap\n  name: x\ndriverGrpc:\n  host: 127.0.0.1\n"
      "mq:\n  mqtt:\n    host: 127.0.0.1\n    password: s3cret\n";
  struct Case {
    std::string name;
    std::string config;  // empty: no file
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    // Texts that must all occur in standard error, in whatever order. The last one also decides
    // whether the printed configuration is examined, so a new case must put its closing line or an
    // ERROR line last.
    std::vector<std::string> stderr_lines;
  } const kCases[] = {
      {"good", base, {"--serviceId=s1"}, {}, 0, {"configuration OK (0 warning(s))"}},
      {"unknown key and a short wait",
       base + "coap:\n  queueLenght: 5\n",
       {"--serviceId=s1"},
       {{"DRIVERGRPC.WAITTIME", "1ms"}},
       0,
       {"WARN  unknown configuration key \"coap.queueLenght\" in " + (dir_ / "etc" / "config.yaml").string() +
            " is ignored; the closest known key is \"coap.queueLength\"",
        "WARN  driverGrpc.waitTime of 1ms is below 100ms and was raised to 100ms",
        "configuration OK (2 warning(s))"}},
      {"no service id", base, {}, {}, 2, {"ERROR 服务id不能为空", "configuration has 1 error(s)"}},
      {"broker host that does not resolve", base, {"--serviceId=s1"}, {{"MQ.MQTT.HOST", "nowhere.invalid"}}, 2,
       {"ERROR mq.mqtt.host \"nowhere.invalid\" does not resolve: "}},
      {"log file that cannot be written", base + "log:\n  output: file\n  outputFile: /proc/nope/x.log\n",
       {"--serviceId=s1"}, {}, 2,
       {"ERROR log.outputFile \"/proc/nope/x.log\" cannot be written: cannot create a directory in /proc: "}},
      {"value out of range", base + "coap:\n  queueLength: 0\n", {"--serviceId=s1"}, {}, 2,
       {"配置解析错误:  error decoding 'coap.queueLength': 0 is out of range (1 to 9223372036854775807)"}},
      {"no configuration file", "", {"--serviceId=s1"}, {}, 2, {"读取配置错误, Config File \"config\" Not Found in"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "etc" / "config.yaml");
    if (!c.config.empty()) WriteConfig(c.config);
    std::vector<std::string> args = c.args;
    // Appended to a copy, since the cases are const.
    args.push_back("--check-config");
    auto p = Run(args, c.env);
    EXPECT_EQ(p->Wait(), c.status);
    const std::string err = p->Stderr();
    for (const std::string& line : c.stderr_lines) EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    const std::string out = p->Stdout();
    // Checked for all the cases, including those that end before a configuration is printed.
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    // Holds for the cases whose configuration was decoded. The out-of-range value and the missing
    // file end with other texts, and there is then no effective configuration to look for.
    if (c.stderr_lines.back().starts_with("configuration ") || c.stderr_lines.back().starts_with("ERROR")) {
      EXPECT_NE(out.find("mq.mqtt.password: \"******\"\n"), std::string::npos) << out;
      // 1024 is the value without a setting. In the case with the misspelt queueLenght: 5 it shows
      // that the 5 was not taken over.
      EXPECT_NE(out.find("coap.queueLength: 1024\n"), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("版本"), std::string::npos) << "nothing starts";
  }
}

// What the configuration check finds shows at start too: a log file that
// cannot be written ends the start with status 2 before anything else; an
// unknown key is a WARN record; a broker host that does not resolve is an
// ERROR record that names the key before the queue's own error.
TEST_F(MainTest, StartUpNamesTheKeyOfAConfigurationProblem) {
  // On Linux no directory can be made in /proc, not even by root, so this path fails whoever runs
  // the test.
  WriteConfig("driver:\n  id: driver-coap\n  name: x\nlog:\n  output: file\n  outputFile: /proc/nope/x.log\n");
  auto p = Run({"--serviceId", "s1"});
  EXPECT_EQ(p->Wait(), 2);
  // The newline in front requires the message to start its own line, without a date, after some
  // earlier output.
  EXPECT_NE(p->Stderr().find("\nlog.outputFile \"/proc/nope/x.log\" cannot be written: cannot create a directory in "
                             "/proc: No such file or directory\n"),
            std::string::npos)
      << p->Stderr();
  EXPECT_EQ(p->Stdout(), "");

  // The key hots is misspelt on purpose to get the warning; the host itself comes from the
  // environment below, with a name under .invalid, which is reserved never to resolve.
  WriteConfig("driver:\n  id: driver-coap\n  name: x\nmq:\n  mqtt:\n    hots: 127.0.0.1\n");
  p = Run({"--serviceId", "s1"}, {{"MQ.MQTT.HOST", "nowhere.invalid"}, {"DRIVERGRPC.HOST", "127.0.0.1"}});
  EXPECT_EQ(p->Wait(), 2);
  const std::string out = p->Stdout();
  const auto warn = out.find(R"("level":"WARN","msg":"unknown configuration key \"mq.mqtt.hots\" in )");
  const auto error = out.find(R"("level":"ERROR","msg":"mq.mqtt.host \"nowhere.invalid\" does not resolve: )");
  EXPECT_NE(warn, std::string::npos) << out;
  EXPECT_NE(error, std::string::npos) << out;
  EXPECT_LT(warn, error);
  // The platform host is a plain address, so the check has nothing to report about it.
  EXPECT_EQ(out.find("driverGrpc.host"), std::string::npos) << out;
  EXPECT_NE(p->Stderr().find("\n初始化消息队列错误,"), std::string::npos) << p->Stderr();
}

// The broker the test script started, as environment for the driver; the
// platform is at `platform_port`, where nothing listens.
std::optional<std::map<std::string, std::string>> BrokerEnvironment(int platform_port) {
  const char* host = std::getenv("DRIVER_TEST_MQTT_HOST");
  const char* port = std::getenv("DRIVER_TEST_MQTT_PORT");
  const char* user = std::getenv("DRIVER_TEST_MQTT_USER");
  const char* password = std::getenv("DRIVER_TEST_MQTT_PASSWORD");
  // All four are needed: a std::string must not be made from a null pointer, and the callers skip
  // their test on nullopt.
  if (!host || !port || !user || !password) return std::nullopt;
  return std::map<std::string, std::string>{{"MQ.MQTT.HOST", host},
                                            {"MQ.MQTT.PORT", port},
                                            {"MQ.MQTT.USERNAME", user},
                                            {"MQ.MQTT.PASSWORD", password},
                                            // No platform here: the link just keeps retrying.
                                            {"DRIVERGRPC.HOST", "127.0.0.1"},
                                            {"DRIVERGRPC.PORT", std::to_string(platform_port)},
                                            {"PROJECT", "q"}};
}

TEST_F(MainTest, RunsUntilASignalThenStopsTheDriverAndExitsZero) {
  auto env = BrokerEnvironment(closed_.port());
  if (!env) GTEST_SKIP() << "DRIVER_TEST_MQTT_* not set (run scripts/test.sh)";
  // Level 5 lets the DEBUG records through that are looked for below. The rabbit password is set
  // just to prove that it does not show up in them.
  WriteConfig("driver:\n  id: driver-coap\n  name: x\nlog:\n  level: 5\nmq:\n  rabbit:\n    password: s3cret\n");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto p = Run({"--serviceId", "s1"}, *env);
    // The signal must reach a driver that is already running; sent earlier, it would test the
    // start-up path instead.
    ASSERT_TRUE(p->WaitForOutput("连接driver: "));
    std::string out = p->Stdout();
    // The service name is put together from the project q, the service id s1 and the driver id
    // driver-coap.
    EXPECT_NE(out.find("ServiceName:q-s1-driver-coap ProjectId:q"), std::string::npos) << out;
    EXPECT_NE(out.find("\"level\":\"DEBUG\""), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    EXPECT_EQ(out.find((*env)["MQ.MQTT.PASSWORD"]), std::string::npos) << out;
    p->Signal(sig);
    EXPECT_EQ(p->Wait(), 0);
    // Read again, because the copy above was taken before the signal and lacks the lines of the
    // shutdown.
    out = p->Stdout();
    auto stopped = out.find("\"msg\":\"stop\"");
    auto link = out.find("停止驱动管理连接");
    auto closed = out.find(sig == SIGINT ? "关闭服务, interrupt" : "关闭服务, terminated");
    // These three stop the test on a missing line: npos is the largest size_t, so a missing link
    // line would otherwise pass as coming after the stop record.
    ASSERT_NE(stopped, std::string::npos) << out;
    ASSERT_NE(link, std::string::npos) << out;
    ASSERT_NE(closed, std::string::npos) << out;
    // Required order of the shutdown: the driver stops, then the link to the platform closes, then
    // the service reports its end with the signal's name.
    EXPECT_LT(stopped, link);
    EXPECT_LT(link, closed);
  }
}

// SIGHUP reopens the log file (logrotate moved it away) and the driver goes
// on; SIGTERM still stops it in order.
TEST_F(MainTest, HangUpReopensTheLogFileAndTheDriverGoesOn) {
  auto env = BrokerEnvironment(closed_.port());
  if (!env) GTEST_SKIP() << "DRIVER_TEST_MQTT_* not set (run scripts/test.sh)";
  // SetUp does not create the log directory, so the driver has to do it.
  const fs::path log = dir_ / "log" / "driver.log";
  WriteConfig(fmt::format("driver:\n  id: driver-coap\n  name: x\nlog:\n  output: file\n  outputFile: {}\n",
                          log.string()));
  auto p = Run({"--serviceId", "s1"}, *env);
  // Polls up to 200 times with 50 ms between, about 10 s in all. The path is opened afresh each
  // time, so after the rename it sees the new file; a file that does not exist yet reads as empty.
  auto file_has = [](const fs::path& path, const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(path);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (content.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(file_has(log, "连接driver: ")) << p->Stdout() << p->Stderr();
  // A rename does not affect an open file: until it reopens its log, the driver goes on writing to
  // the moved one.
  fs::rename(log, log.string() + ".1");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    p->Signal(SIGHUP);
    ASSERT_TRUE(file_has(log, "SIGHUP: log output reopened")) << p->Stderr();
  }
  // Here -1 means that the process was still running when the second was over.
  EXPECT_EQ(p->Wait(std::chrono::seconds(1)), -1) << "the driver must go on after SIGHUP";
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_TRUE(file_has(log, "停止驱动管理连接"));
  std::ifstream moved(log.string() + ".1");
  std::string before((std::istreambuf_iterator<char>(moved)), std::istreambuf_iterator<char>());
  EXPECT_NE(before.find("连接driver: "), std::string::npos);
  // The message about reopening must go to the new file, so the switch comes before the record.
  EXPECT_EQ(before.find("SIGHUP"), std::string::npos) << before;
}

// While the broker connection is being made, SIGHUP does not end the
// process either.
TEST_F(MainTest, HangUpDuringStartUpDoesNotEndTheProcess) {
  test_support::SilentListener broker;
  ASSERT_NE(broker.port(), 0);
  WriteConfig(fmt::format("driver:\n  id: driver-coap\n  name: x\nmq:\n  mqtt:\n    host: 127.0.0.1\n    port: {}\n",
                          broker.port()));
  auto p = Run({"--serviceId", "s1"});
  // The version line is printed before the broker connection is made. As the listener never
  // answers, the driver is still connecting when the signal arrives.
  ASSERT_TRUE(p->WaitForOutput("版本"));
  p->Signal(SIGHUP);
  ASSERT_TRUE(p->WaitForOutput("SIGHUP: log output reopened"));
  EXPECT_EQ(p->Wait(std::chrono::seconds(1)), -1) << "the driver must go on after SIGHUP";
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

// A closed port refuses the connection at once, unlike the silent listener of the neighbouring
// tests, so the start fails by itself with status 2.
TEST_F(MainTest, UnreachableBrokerEndsWithStatusTwo) {
  ASSERT_NE(closed_.port(), 0);
  WriteConfig(fmt::format("driver:\n  id: driver-coap\n  name: x\nmq:\n  mqtt:\n    host: 127.0.0.1\n    port: {}\n",
                          closed_.port()));
  auto p = Run({"--serviceId", "s1"});
  EXPECT_EQ(p->Wait(), 2);
  std::string err = p->Stderr();
  EXPECT_NE(err.find("\n初始化消息队列错误,"), std::string::npos) << err;
  EXPECT_EQ(p->Stdout().find("连接driver"), std::string::npos) << "the link must not start";
}

// A broker that takes the connection and never answers holds start-up for
// its whole connect time-out; a signal meanwhile ends the process at once,
// with the status of a signal, and nothing of the link starts.
TEST_F(MainTest, SignalDuringStartUpEndsTheProcessPromptly) {
  test_support::SilentListener broker;
  ASSERT_NE(broker.port(), 0);
  WriteConfig(fmt::format("driver:\n  id: driver-coap\n  name: x\nmq:\n  mqtt:\n    host: 127.0.0.1\n    port: {}\n",
                          broker.port()));
  // Both rounds use the same listener, but a fresh process.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto p = Run({"--serviceId", "s1"});
    ASSERT_TRUE(p->WaitForOutput("版本"));
    p->Signal(sig);
    // The broker's connect time-out is 20 s; well before it, the signal
    // must have ended the process.
    EXPECT_EQ(p->Wait(), 0);
    EXPECT_EQ(p->Stdout().find("连接driver"), std::string::npos) << "the link must not start";
  }
}

}  // namespace
