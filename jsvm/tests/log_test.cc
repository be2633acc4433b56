// Script log functions write through the process log.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jsvm/vm.h"
#include "sdk/logger/logger.h"

namespace jsvm {
namespace {

namespace fs = std::filesystem;

TEST(ScriptLogTest, LoggerAndConsoleRecords) {
  fs::path dir = fs::temp_directory_path() / ("jsvm-log-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  logger::Config config;
  config.Level = 4;  // INFO
  config.Format = "json";
  config.Output = "file";
  config.OutputFile = (dir / "driver.log").string();
  config.syslog = logger::Syslog{"svc", "proj"};
  logger::InitLogger(config);

  auto vm = GetVm();
  ASSERT_TRUE(vm.ok()) << vm.error().message();
  ASSERT_TRUE((*vm)->RunString("logger.Debug('hidden'); logger.Info('a', 1); logger.Warn({k: [1]}, true);"
                               "console.warn('w %d', 2); console.error('e');"
                               "logger.Error(NaN, -Infinity, [Infinity], undefined, null)")
                  .ok());

  std::ifstream in(config.OutputFile);
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(records.size(), 5u);
  struct Want {
    const char* level;
    const char* msg;
  } const kWant[] = {{"INFO", "a 1"},
                     {"WARN", "{\"k\":[1]} true"},
                     {"INFO", "w 2"},
                     {"INFO", "e"},
                     {"ERROR", "NaN -Inf [+Inf] undefined null"}};
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(records[i].dump());
    EXPECT_EQ(records[i].value("level", ""), kWant[i].level);
    EXPECT_EQ(records[i].value("msg", ""), kWant[i].msg);
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(records[i].dump());
    EXPECT_EQ(records[i].value("logType", ""), "__syslog__");
    EXPECT_EQ(records[i].value("service", ""), "svc");
    EXPECT_EQ(records[i].value("projectId", ""), "proj");
  }
  fs::remove_all(dir);
}

// A runtime that replaces its engine says so in the log.
TEST(ScriptLogTest, AReplacedEngineIsLogged) {
  fs::path dir = fs::temp_directory_path() / ("jsvm-log-replaced-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  logger::Config config;
  config.Level = 4;  // INFO
  config.Format = "json";
  config.Output = "file";
  config.OutputFile = (dir / "driver.log").string();
  config.syslog = logger::Syslog{"svc", "proj"};
  logger::InitLogger(config);

  auto vm = GetVm();
  ASSERT_TRUE(vm.ok()) << vm.error().message();
  ASSERT_TRUE((*vm)->RunString("var before = 1;").ok());
  EXPECT_FALSE((*vm)->RunString("var kept = []; for (;;) kept.push('y' + kept.length);").ok());
  auto after = (*vm)->RunString("typeof before + ' ' + typeof kept");
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->text(), "number undefined");

  std::ifstream in(config.OutputFile);
  std::vector<nlohmann::json> warnings;
  for (std::string line; std::getline(in, line);) {
    nlohmann::json record = nlohmann::json::parse(line);
    if (record.value("level", "") == "WARN") warnings.push_back(record);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].value("msg", ""),
            "script runtime replaced: its data filled the heap after a script ran out of memory; "
            "1 script run(s) replayed in a new one");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace jsvm
