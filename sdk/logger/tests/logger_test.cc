#include "sdk/logger/logger.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace logger {
namespace {

namespace fs = std::filesystem;

// Initialises the process log into a temporary file and reads it back.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("logger-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    path_ = (dir_ / "sub" / "driver.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Init(LogLevel level, const std::string& format) {
    Config c;
    c.Level = level;
    c.Format = format;
    c.Output = "file";
    c.OutputFile = path_;
    c.syslog = Syslog{"p-s-d", "p"};
    InitLogger(c);
  }

  std::vector<std::string> Lines() {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The part of a JSON record after "time".
  static std::string AfterTime(const std::string& line) {
    auto pos = line.find(",\"level\"");
    return pos == std::string::npos ? line : line.substr(pos + 1);
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(LoggerTest, LevelNumbering) {
  struct Case {
    LogLevel in;
    Level out;
  } const kCases[] = {{0, Level::kError}, {1, Level::kError}, {2, Level::kError}, {3, Level::kWarn},
                      {4, Level::kInfo},  {5, Level::kDebug}, {6, Level::kInfo},  {100, Level::kInfo}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(getLevel(c.in), c.out);
  }
}

TEST_F(LoggerTest, JsonLayoutWithTimeLevelMessageThenAttributesInBindingOrder) {
  Init(4, "json");
  Default().WithField({{"b", std::string("2")}, {"a", int64_t{1}}}).NewData(RawJson{"{\"x\":[1]}"}).Infof("hello {}", "w\"orld");
  Infoln("a", 1);
  Debugf("hidden");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::regex time_re(R"re(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d)",)re");
  EXPECT_TRUE(std::regex_search(lines[0], time_re)) << lines[0];
  EXPECT_EQ(AfterTime(lines[0]), R"("level":"INFO","msg":"hello w\"orld","b":"2","a":1,"data":{"x":[1]}})");
  EXPECT_EQ(AfterTime(lines[1]), R"("level":"INFO","msg":"a 1"})");
}

TEST_F(LoggerTest, TextLayoutQuotesOnlyWhereNeeded) {
  Init(5, "text");
  Default()
      .WithField({{"plain", std::string("abc")},
                  {"empty", std::string("")},
                  {"blank", std::string("a b")},
                  {"eq", std::string("a=b")},
                  {"quote", std::string("say \"hi\"")},
                  {"ctrl", std::string("a\x01")},
                  {"cjk", std::string("写数据点值")},
                  {"wide", std::string("写\u3000值")},
                  {"nbsp", std::string("a\u00a0b")},
                  {"n", int64_t{-3}}})
      .Debugf("msg with blanks");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  std::regex re(R"re(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=DEBUG )re");
  EXPECT_TRUE(std::regex_search(lines[0], re)) << lines[0];
  auto rest = lines[0].substr(lines[0].find(" msg=") + 1);
  EXPECT_EQ(rest,
            R"(msg="msg with blanks" plain=abc empty="" blank="a b" eq="a=b" quote="say \"hi\"" ctrl="a\x01" cjk=写数据点值 wide="写　值" nbsp="a b" n=-3)");
}

TEST_F(LoggerTest, UnknownFormatGivesTextAndLevelsFilter) {
  Init(2, "JSON");
  Warnf("not written");
  Errorf("written");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR msg=written"), std::string::npos) << lines[0];
}

TEST_F(LoggerTest, ContextAttributesFollowTheFixedOrderWithFallbacks) {
  Init(4, "json");
  context::Context empty;
  WithContext(empty).Infof("m");
  context::Context ctx = NewGroupContext(
      NewExtraKeyContext(NewModuleContext(context::Context(), "m"), "t"), "g");
  Default().InfoContext(ctx, "n");
  context::Context own = NewProjectContext(NewServiceContext(NewTagContext(context::Context(), "tg"), "svc"), "prj");
  WithContext(own).Infof("o");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(AfterTime(lines[0]), R"("level":"INFO","msg":"m","logType":"__syslog__","service":"p-s-d","projectId":"p"})");
  EXPECT_EQ(AfterTime(lines[1]),
            R"("level":"INFO","msg":"n","logType":"__syslog__","service":"p-s-d","module":"m","projectId":"p","key":"t","group":"g"})");
  EXPECT_EQ(AfterTime(lines[2]),
            R"("level":"INFO","msg":"o","tag":"tg","logType":"__syslog__","service":"svc","projectId":"prj"})");
}

TEST_F(LoggerTest, ReadersFallBackOnlyForServiceAndProject) {
  Init(4, "json");
  context::Context ctx = context::WithValue(context::Context(), nullptr, std::string("ignored"));
  EXPECT_EQ(FromModuleContext(ctx), "");
  EXPECT_EQ(FromGroupContext(ctx), "");
  EXPECT_TRUE(FromStackContext(ctx).ok());
  EXPECT_EQ(FromServiceContext(ctx), "p-s-d");
  EXPECT_EQ(FromProjectContext(ctx), "p");
  EXPECT_EQ(FromStackContext(NewStackContext(ctx, errors::New("boom"))).message(), "boom");
}

TEST_F(LoggerTest, SetLevelReachesLoggersDerivedBeforeTheChange) {
  Init(4, "json");
  Logger derived = Default().WithField("k", std::string("v"));
  derived.Debugf("before");
  EXPECT_FALSE(IsLevelEnabled(5));
  SetLevel(5);
  EXPECT_TRUE(IsLevelEnabled(5));
  EXPECT_TRUE(derived.IsLevelEnabled(5));
  derived.Debugf("after");
  SetLevel(4);
  derived.Debugf("again hidden");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(AfterTime(lines[0]), R"("level":"DEBUG","msg":"after","k":"v"})");
}

TEST_F(LoggerTest, StandardLogBecomesOneInfoRecordWhileInfoIsEnabled) {
  Init(4, "json");
  StandardLog("parse error: short header\n");
  SetLevel(3);
  StandardLog("dropped at warning level\n");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(AfterTime(lines[0]), R"("level":"INFO","msg":"parse error: short header"})");
}

TEST_F(LoggerTest, FatalWritesAnErrorRecordThenExitsWithStatusOne) {
  // A forked child has none of the parent's threads (the log file's
  // clean-up worker among them); run the statement in a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fresh process has another pid, so it is told the parent's log path.
  if (const char* inherited = std::getenv("LOGGER_TEST_FATAL_LOG")) path_ = inherited;
  setenv("LOGGER_TEST_FATAL_LOG", path_.c_str(), 1);
  EXPECT_EXIT(
      {
        Init(4, "json");
        Fatalf("cannot go on: {}", 42);
      },
      ::testing::ExitedWithCode(1), "");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(AfterTime(lines[0]), R"("level":"ERROR","msg":"cannot go on: 42"})");
}

TEST_F(LoggerTest, FileOutputWithoutPathWritesToStandardOutput) {
  Config c;
  c.Level = 4;
  c.Format = "json";
  c.Output = "file";
  ::testing::internal::CaptureStdout();
  InitLogger(c);
  Infof("to stdout");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\"msg\":\"to stdout\""), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(path_));
}

// After logrotate moved the file away, ReopenLog makes the next record go to
// a new file under the configured name.
TEST_F(LoggerTest, ReopenLogStartsANewFileAfterAnOutsideRotation) {
  Init(4, "json");
  Infof("first");
  fs::rename(path_, path_ + ".1");
  Infof("second");  // the open file, wherever it is now
  ReopenLog();
  Infof("third");
  std::vector<std::string> now = Lines();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0].find("\"msg\":\"third\""), std::string::npos) << now[0];
  std::ifstream moved(path_ + ".1");
  std::string text((std::istreambuf_iterator<char>(moved)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"msg\":\"first\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"msg\":\"second\""), std::string::npos) << text;
  EXPECT_EQ(text.find("third"), std::string::npos) << text;
}

// A log file that stops being writable while the process runs is said once
// on standard error, and so is its recovery; records in between are lost.
TEST_F(LoggerTest, AFileThatCannotBeWrittenIsSaidOnStandardError) {
  Init(4, "json");
  Infof("one");
  fs::remove_all(dir_ / "sub");
  std::ofstream(dir_ / "sub") << "a file where the directory was";
  ReopenLog();
  ::testing::internal::CaptureStderr();
  Infof("lost 1");
  Infof("lost 2");
  fs::remove(dir_ / "sub");
  Infof("back");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, fmt::format("log: cannot write {0}: open {0}: Not a directory; records are lost until it can be "
                             "written\nlog: writing {0} again\n",
                             path_));
  std::vector<std::string> now = Lines();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0].find("\"msg\":\"back\""), std::string::npos) << now[0];
}

// A log file that cannot be written is found before anything is logged,
// with the key and the path named; the check leaves nothing behind.
TEST_F(LoggerTest, CheckOutputNamesAnUnwritableLogFile) {
  fs::create_directories(dir_ / "a-directory");
  std::ofstream(dir_ / "a-file") << "x";
  std::ofstream(dir_ / "writable.log") << "kept\n";
  struct Case {
    std::string output;
    std::string file;
    std::string error;  // empty: writable
  } const kCases[] = {
      {"stdout", "", ""},
      {"stderr", "/proc/nope/x.log", ""},
      {"file", "", ""},  // standard output
      {"file", (dir_ / "writable.log").string(), ""},
      {"file", (dir_ / "new.log").string(), ""},
      {"file", (dir_ / "missing" / "dirs" / "new.log").string(), ""},
      {"file", (dir_ / "a-directory").string(),
       fmt::format("log.outputFile \"{0}\" cannot be written: {0} is a directory", (dir_ / "a-directory").string())},
      {"file", (dir_ / "a-file" / "x.log").string(),
       fmt::format("log.outputFile \"{}\" cannot be written: {} is not a directory",
                   (dir_ / "a-file" / "x.log").string(), (dir_ / "a-file").string())},
      // Not even root may make a directory there.
      {"file", "/proc/nope/x.log",
       "log.outputFile \"/proc/nope/x.log\" cannot be written: cannot create a directory in /proc: "
       "No such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.output + " " + c.file);
    Config config;
    config.Output = c.output;
    config.OutputFile = c.file;
    errors::Error err = CheckOutput(config);
    EXPECT_EQ(err.ok() ? "" : err.message(), c.error);
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a-directory", "a-file", "writable.log"}));
  std::ifstream in(dir_ / "writable.log");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "kept\n");
}

}  // namespace
}  // namespace logger
