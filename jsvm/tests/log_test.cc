// Script log functions write through the process log.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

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
  // Names the directory after the prefix and the process id, so tests with different prefixes, and
  // test processes running side by side, don't read each other's records.
  explicit LogFile(const std::string& prefix)
      : dir_(fs::temp_directory_path() / (prefix + std::to_string(::getpid()))) {
    // Clears what an earlier process with the same id may have left, since Records() reads the
    // whole file and old lines would upset the counts. A missing directory is no error here.
    fs::remove_all(dir_);
    logger::Config config;
    config.Level = 4;  // INFO
    config.Format = "json";
    config.Output = "file";
    config.OutputFile = (dir_ / "driver.log").string();
    // These two values come back as service and projectId in the script records, which
    // LoggerAndConsoleRecords checks.
    config.syslog = logger::Syslog{"svc", "proj"};
    logger::InitLogger(config);
  }
  ~LogFile() { fs::remove_all(dir_); }

  // Reads the file from its start on each call, so a later call returns the earlier records again.
  // A missing file gives an empty list, which the callers' size checks catch; a line that isn't
  // complete JSON makes parse throw.
  std::vector<nlohmann::json> Records() const {
    std::ifstream in(dir_ / "driver.log");
    std::vector<nlohmann::json> records;
    for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
    return records;
  }

 private:
  fs::path dir_;
};

// logger.* and console.* both write records of the process log at their
// level, with the script logger's attributes; DEBUG ones only when the log
// level lets them through.
TEST(ScriptLogTest, LoggerAndConsoleRecords) {
  // Declared before the runtime, so it is destroyed after it and the directory outlasts the
  // runtime.
  LogFile log("jsvm-log-");

  auto vm = GetVm();
  ASSERT_TRUE(vm.ok()) << vm.error().message();
  // Nine calls, of which the two DEBUG ones are dropped at level INFO, leaving the seven records
  // of kWant in call order. Objects passed to logger.* come out as JSON, while an extra object
  // after console.log's format string is written in the spaced style.
  ASSERT_TRUE((*vm)->RunString("logger.Debug('hidden'); logger.Info('a', 1); logger.Warn({k: [1]}, true);"
                               "console.warn('w %d', 2); console.error('e');"
                               "console.log('l %s', 'x', {y: [1]}); console.info('i'); console.debug('hidden too');"
                               "logger.Error(NaN, -Infinity, [Infinity], undefined, null)")
                  .ok());

  std::vector<nlohmann::json> records = log.Records();
  struct Want {
    const char* level;
    const char* msg;
  } const kWant[] = {{"INFO", "a 1"},
                     {"WARN", "{\"k\":[1]} true"},
                     {"WARN", "w 2"},
                     {"ERROR", "e"},
                     {"INFO", "l x { y: [ 1 ] }"},
                     {"INFO", "i"},
                     {"ERROR", "NaN -Inf [+Inf] undefined null"}};
  // Stops the test on a mismatch, because the loops below run to records.size() and index kWant
  // with it.
  ASSERT_EQ(records.size(), std::size(kWant));
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(records[i].dump());
    // A missing field reads as "" and shows as a mismatch instead of throwing.
    EXPECT_EQ(records[i].value("level", ""), kWant[i].level);
    EXPECT_EQ(records[i].value("msg", ""), kWant[i].msg);
  }
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(records[i].dump());
    EXPECT_EQ(records[i].value("logType", ""), "__syslog__");
    EXPECT_EQ(records[i].value("service", ""), "svc");
    EXPECT_EQ(records[i].value("projectId", ""), "proj");
  }
}

// Script output keeps at most its first 4 KiB per line (kScriptTextLimit),
// and says how much was left out.
TEST(ScriptLogTest, LongScriptTextsAreCapped) {
  LogFile log("jsvm-log-capped-");
  auto vm = GetVm();
  ASSERT_TRUE(vm.ok()) << vm.error().message();
  // The cap applies to the joined message, not to each argument: 'x', 5000 y's and 'z' with two
  // spaces make 5004 bytes, so 4096 stay ("x " and 4094 y's) and 908 are left out. The object's
  // JSON is 6 + 5000 + 2 = 5008 bytes, leaving out 912.
  ASSERT_TRUE((*vm)->RunString("logger.Info('a'.repeat(5e7)); logger.Warn('x', 'y'.repeat(5000), 'z');"
                               "console.warn('b'.repeat(1e7)); logger.Error({k: 'c'.repeat(5000)});"
                               "console.log('d'.repeat(1e7))")
                  .ok());
  // The UTF-8 ellipsis and the opening of the note, which come on top of the 4096 bytes kept.
  const std::string kMore = "\xe2\x80\xa6 (";
  const std::string kWant[] = {std::string(4096, 'a') + kMore + "49995904 more bytes)",
                               "x " + std::string(4094, 'y') + kMore + "908 more bytes)",
                               std::string(4096, 'b') + kMore + "9995904 more bytes)",
                               "{\"k\":\"" + std::string(4090, 'c') + kMore + "912 more bytes)",
                               std::string(4096, 'd') + kMore + "9995904 more bytes)"};
  std::vector<nlohmann::json> records = log.Records();
  ASSERT_EQ(records.size(), std::size(kWant));
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].value("msg", ""), kWant[i]) << i;
}

// At DEBUG, console.debug is written too; nothing reaches standard output.
TEST(ScriptLogTest, ConsoleDebugAtDebugLevelAndNothingOnStandardOutput) {
  LogFile log("jsvm-log-debug-");
  // Must follow the LogFile, whose constructor configures level 4 (INFO); 5 lets DEBUG through as
  // well.
  logger::SetLevel(5);
  auto vm = GetVm();
  ASSERT_TRUE(vm.ok()) << vm.error().message();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE((*vm)->RunString("console.debug('d %j', {a: 1}); console.log('l')").ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  std::vector<nlohmann::json> records = log.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].value("level", ""), "DEBUG");
  EXPECT_EQ(records[0].value("msg", ""), "d {\"a\":1}");
  EXPECT_EQ(records[1].value("level", ""), "INFO");
  EXPECT_EQ(records[1].value("msg", ""), "l");
}

// A runtime that replaces its engine says so in the log.
TEST(ScriptLogTest, AReplacedEngineIsLogged) {
  LogFile log("jsvm-log-replaced-");

  auto vm = GetVm();
  ASSERT_TRUE(vm.ok()) << vm.error().message();
  ASSERT_TRUE((*vm)->RunString("var before = 1;").ok());
  // The strings stay reachable from a global, so they still fill the heap after the run has ended,
  // unlike garbage local to a call.
  EXPECT_FALSE((*vm)->RunString("var kept = []; for (;;) kept.push('y' + kept.length);").ok());
  // This next use brings the replacement. The run that set before is replayed, so it is a number
  // again; the run that failed is not, so kept is undefined.
  auto after = (*vm)->RunString("typeof before + ' ' + typeof kept");
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->text(), "number undefined");

  std::vector<nlohmann::json> warnings;
  for (const nlohmann::json& record : log.Records()) {
    if (record.value("level", "") == "WARN") warnings.push_back(record);
  }
  // Exactly one warning, which also makes warnings[0] below valid.
  ASSERT_EQ(warnings.size(), 1u);
  // The count is 1 because only the run defining before had ended normally by then.
  EXPECT_EQ(warnings[0].value("msg", ""),
            "script runtime replaced: its data filled the heap after a script ran out of memory; "
            "1 script run(s) replayed in a new one");
}

}  // namespace
}  // namespace jsvm
