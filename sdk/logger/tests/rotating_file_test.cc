#include "sdk/logger/rotating_file.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <zlib.h>

#include "sdk/sync/thread.h"

namespace logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr int64_t kMiB = 1048576;

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rotate-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    now_ = system_clock::time_point(std::chrono::milliseconds(1710000000123));  // 2024-03-09T16:00:00.123Z
  }
  void TearDown() override { fs::remove_all(dir_); }

  RotatingFile::Options Opts(uint64_t count = 0, int age_hours = 0) {
    RotatingFile::Options o;
    o.path = (dir_ / "logs" / "app.log").string();
    o.max_bytes = kMiB;
    o.max_count = count;
    o.max_age = std::chrono::hours(age_hours);
    o.now = [this] { return now_; };
    return o;
  }

  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "logs")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  system_clock::time_point now_;
};

std::string GunzipFile(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

TEST_F(RotatingFileTest, RotatesBeforeARecordThatWouldPassTheLimitAndCompresses) {
  RotatingFile file(Opts());
  std::string half(kMiB / 2, 'a');
  ASSERT_TRUE(file.Write(half).ok());  // opens lazily, creating logs/
  ASSERT_TRUE(file.Write(half).ok());  // exactly at the limit: no rotation
  EXPECT_EQ(Names(), std::vector<std::string>{"app.log"});
  ASSERT_TRUE(file.Write("b").ok());  // would pass the limit: rotate first
  file.WaitIdle();
  EXPECT_EQ(Names(), (std::vector<std::string>{"app-2024-03-09T16-00-00.123.log.gz", "app.log"}));
  EXPECT_EQ(fs::file_size(dir_ / "logs" / "app.log"), 1u);
  EXPECT_EQ(GunzipFile(dir_ / "logs" / "app-2024-03-09T16-00-00.123.log.gz"), half + half);
}

TEST_F(RotatingFileTest, OversizedRecordIsDroppedWithAnError) {
  RotatingFile file(Opts());
  std::string big(kMiB + 1, 'x');
  auto err = file.Write(big);
  EXPECT_EQ(err.message(), "write length 1048577 exceeds maximum file size 1048576");
  ASSERT_TRUE(file.Write("ok\n").ok());
  EXPECT_EQ(fs::file_size(dir_ / "logs" / "app.log"), 3u);
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileAndRotatesItWhenFull) {
  fs::create_directories(dir_ / "logs");
  std::ofstream(dir_ / "logs" / "app.log") << std::string(kMiB - 1, 'o');
  RotatingFile file(Opts());
  ASSERT_TRUE(file.Write("ab").ok());
  file.WaitIdle();
  EXPECT_EQ(Names().size(), 2u);
  EXPECT_EQ(fs::file_size(dir_ / "logs" / "app.log"), 2u);
}

TEST_F(RotatingFileTest, KeepsOnlyTheNewestRotatedFiles) {
  RotatingFile file(Opts(/*count=*/2));
  std::string chunk(kMiB, 'c');
  for (int i = 0; i < 4; ++i) {
    now_ += std::chrono::seconds(1);
    ASSERT_TRUE(file.Write(chunk).ok());
    file.WaitIdle();
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"app-2024-03-09T16-00-03.123.log.gz",
                                               "app-2024-03-09T16-00-04.123.log.gz", "app.log"}));
}

TEST_F(RotatingFileTest, TheWriterCleansUpWhenTheWorkerGetsNoThread) {
  RotatingFile file(Opts(/*count=*/1));
  concurrent::testing::FailThreadStarts(1, "log-cleanup");
  std::string chunk(kMiB, 'c');
  for (int i = 0; i < 2; ++i) {
    now_ += std::chrono::seconds(1);
    ASSERT_TRUE(file.Write(chunk).ok());
  }
  // No worker: the rotation's clean-up (compression) is done before Write returns.
  EXPECT_EQ(Names(), (std::vector<std::string>{"app-2024-03-09T16-00-02.123.log.gz", "app.log"}));
  // The next rotation gets its worker.
  now_ += std::chrono::seconds(1);
  ASSERT_TRUE(file.Write(chunk).ok());
  file.WaitIdle();
  EXPECT_EQ(Names(), (std::vector<std::string>{"app-2024-03-09T16-00-03.123.log.gz", "app.log"}));
}

TEST_F(RotatingFileTest, DeletesRotatedFilesOlderThanMaxAge) {
  fs::create_directories(dir_ / "logs");
  fs::path old = dir_ / "logs" / "app-2020-01-01T00-00-00.000.log.gz";
  std::ofstream(old) << "old";
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(48));
  fs::path unrelated = dir_ / "logs" / "other.txt";
  std::ofstream(unrelated) << "keep";
  fs::last_write_time(unrelated, fs::file_time_type::clock::now() - std::chrono::hours(48));

  RotatingFile file(Opts(/*count=*/0, /*age_hours=*/24));
  ASSERT_TRUE(file.Write(std::string(kMiB, 'x')).ok());
  ASSERT_TRUE(file.Write("y").ok());
  file.WaitIdle();
  EXPECT_EQ(Names(), (std::vector<std::string>{"app-2024-03-09T16-00-00.123.log.gz", "app.log", "other.txt"}));
}

// Zero or a negative age keeps every rotated file however old, the one
// just rotated included.
TEST_F(RotatingFileTest, NonPositiveMaxAgeIsNoLimit) {
  for (int age_hours : {0, -24}) {
    SCOPED_TRACE(age_hours);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "logs");
    fs::path old = dir_ / "logs" / "app-2020-01-01T00-00-00.000.log.gz";
    std::ofstream(old) << "old";
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(48));

    RotatingFile file(Opts(/*count=*/0, age_hours));
    ASSERT_TRUE(file.Write(std::string(kMiB, 'x')).ok());
    ASSERT_TRUE(file.Write("y").ok());
    file.WaitIdle();
    EXPECT_EQ(Names(), (std::vector<std::string>{"app-2020-01-01T00-00-00.000.log.gz",
                                                 "app-2024-03-09T16-00-00.123.log.gz", "app.log"}));
  }
}

}  // namespace
}  // namespace logger
