// Runs the real driver-coap binary and checks its start-up lines and exit
// statuses.

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;

class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("main-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "etc");
    fs::create_directories(dir_ / "out");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteConfig(const std::string& content) { std::ofstream(dir_ / "etc" / "config.yaml") << content; }

  std::unique_ptr<ChildProcess> Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return std::make_unique<ChildProcess>(DRIVER_COAP_BINARY, args, dir_.string(), env, (dir_ / "out").string());
  }

  fs::path dir_;
};

const std::regex kDatePrefix(R"re(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )re");

TEST_F(MainTest, FailureLinesAndExitStatuses) {
  struct Case {
    std::string name;
    std::string config;  // empty: no file
    std::vector<std::string> args;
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
    fs::remove(dir_ / "etc" / "config.yaml");
    if (!c.config.empty()) WriteConfig(c.config);
    auto p = Run(c.args, c.env);
    EXPECT_EQ(p->Wait(), c.status);
    std::string err = p->Stderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
  }
}

TEST_F(MainTest, VersionLineComesBeforeIdentityChecks) {
  WriteConfig("driver:\n  id: driver-coap\n  name: x\n");
  auto p = Run({});
  EXPECT_EQ(p->Wait(), 2);
  std::string err = p->Stderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, kDatePrefix)) << err;
  EXPECT_EQ(err.substr(m.length()), "版本： v4.0.8\n服务id不能为空\n");
}

TEST_F(MainTest, StartsWithIdentityFromFileAndFlagsAndLogsMaskedConfiguration) {
  WriteConfig("driver:\n  id: driver-coap\n  name: x\nlog:\n  level: 5\nmq:\n  mqtt:\n    password: s3cret\n");
  auto p = Run({"--serviceId", "s1"}, {{"PROJECT", "q"}});
  ASSERT_TRUE(p->WaitForOutput("配置: "));
  std::string out = p->Stdout();
  EXPECT_NE(out.find("ServiceName:q-s1-driver-coap ProjectId:q"), std::string::npos) << out;
  EXPECT_NE(out.find("\"level\":\"DEBUG\""), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

}  // namespace
