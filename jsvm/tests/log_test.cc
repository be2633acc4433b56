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

// The process log as a JSON-lines file of its own (INFO and up), removed
// with the object.
class LogFile {
 public:
  explicit LogFile(const std::string& prefix)
      : dir_(fs::temp_directory_path() / (prefix + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    logger::Config config;
    config.Level = 4;  // INFO
    config.Format = "json";
    config.Output = "file";
    config.OutputFile = (dir_ / "driver.log").string();
    config.syslog = logger::Syslog{"svc", "proj"};
    logger::InitLogger(config);
  }
  ~LogFile() { fs::remove_all(dir_); }

  std::vector<nlohmann::json> Records() const {
    std::ifstream in(dir_ / "driver.log");
    std::vector<nlohmann::json> records;
    for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
    return records;
  }

 private:
  fs::path dir_;
};

TEST(ScriptLogTest, LoggerAndConsoleRecords) {
  LogFile log("jsvm-log-");

  auto vm = GetVm();
  ASSERT_TRUE(vm.ok()) << vm.error().message();
  ASSERT_TRUE((*vm)->RunString("logger.Debug('hidden'); logger.Info('a', 1); logger.Warn({k: [1]}, true);"
                               "console.warn('w %d', 2); console.error('e');"
                               "logger.Error(NaN, -Infinity, [Infinity], undefined, null)")
                  .ok());

  std::vector<nlohmann::json> records = log.Records();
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
}

// A runtime that replaces its engine says so in the log.
TEST(ScriptLogTest, AReplacedEngineIsLogged) {
  LogFile log("jsvm-log-replaced-");

  auto vm = GetVm();
  ASSERT_TRUE(vm.ok()) << vm.error().message();
  ASSERT_TRUE((*vm)->RunString("var before = 1;").ok());
  EXPECT_FALSE((*vm)->RunString("var kept = []; for (;;) kept.push('y' + kept.length);").ok());
  auto after = (*vm)->RunString("typeof before + ' ' + typeof kept");
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->text(), "number undefined");

  std::vector<nlohmann::json> warnings;
  for (const nlohmann::json& record : log.Records()) {
    if (record.value("level", "") == "WARN") warnings.push_back(record);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].value("msg", ""),
            "script runtime replaced: its data filled the heap after a script ran out of memory; "
            "1 script run(s) replayed in a new one");
}

}  // namespace
}  // namespace jsvm
