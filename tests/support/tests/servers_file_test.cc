/*
 * Tests the servers file against real files and real processes. Each test gets a fresh folder
 * under /tmp, writes a file there, through WriteSettings or byte by byte when it must be
 * malformed, and checks what the readers make of it. The test program itself serves as the process
 * that surely runs, and the same PID with a start time one tick later as the one that is gone. The
 * environment tests use variable names of their own and clear them beforehand, since the
 * environment is shared by the whole program.
 */
#include "tests/support/servers_file.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

extern char** environ;

namespace test_support {
namespace {

class ServersFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char dir[] = "/tmp/servers-file-test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/servers.env";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::string path_;
};

// Uses EXPECT because ASSERT needs a function that returns void. On failure the caller gets the
// default record with PID -1, which Running rejects.
ServerProcess Self() {
  errors::Result<ServerProcess> self = Identify(::getpid(), "this test");
  EXPECT_TRUE(self.ok());
  return self.ok() ? *self : ServerProcess{};
}

// Builds the value of a PID line in the form that Processes parses: PID, start time, description.
std::string PidLine(const ServerProcess& p) {
  return std::to_string(p.pid) + " " + std::to_string(p.startTime) + " " + p.what;
}

TEST_F(ServersFileTest, WrittenWithMode0600AndReadBackInOrder) {
  // An older file of that name, readable by everyone.
  std::ofstream(path_) << "old\n";
  ::chmod(path_.c_str(), 0644);
  // The password holds '=' and a space to show that only the first '=' splits a line, and the DIR
  // line between the two PID lines shows that Values picks by name and keeps the order.
  const Settings written = {{"DRIVER_TEST_MQTT_PORT", "1883"},
                            {"DRIVER_TEST_MQTT_PASSWORD", "a=b c"},
                            {"PID", "12 34 mosquitto"},
                            {"DIR", "/tmp/x"},
                            {"PID", "56 78 epmd"}};
  ASSERT_TRUE(WriteSettings(path_, written).ok());

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The rename must have used up the temporary file.
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));

  errors::Result<Settings> read = ReadSettings(path_);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, written);
  EXPECT_EQ(Values(*read, "PID"), (std::vector<std::string>{"12 34 mosquitto", "56 78 epmd"}));
  errors::Result<std::vector<ServerProcess>> processes = Processes(*read);
  ASSERT_TRUE(processes.ok()) << processes.error().message();
  ASSERT_EQ(processes->size(), 2u);
  EXPECT_EQ((*processes)[1].pid, 56);
  EXPECT_EQ((*processes)[1].startTime, 78u);
  EXPECT_EQ((*processes)[1].what, "epmd");
}

TEST_F(ServersFileTest, MalformedLinesAreErrors) {
  struct Case {
    const char* text;
    // Whether ReadSettings accepts the text. Where it does, the line has the form NAME=VALUE and
    // the error must come from Processes instead: a PID that is no number, a start time left out,
    // a negative PID.
    bool readable;
  } const kCases[] = {
      {"no equals sign\n", false},
      {"=value without a name\n", false},
      {"PID=not-a-number 1 x\n", true},
      {"PID=12\n", true},
      {"PID=-3 1 x\n", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // The temporary stream closes at the end of this statement, so the text is on file before
    // ReadSettings opens it.
    std::ofstream(path_) << c.text;
    errors::Result<Settings> read = ReadSettings(path_);
    ASSERT_EQ(read.ok(), c.readable);
    if (read.ok()) {
      EXPECT_FALSE(Processes(*read).ok());
    }
  }
  EXPECT_FALSE(ReadSettings(dir_ + "/missing").ok());
}

TEST_F(ServersFileTest, APidRunsOnlyWithTheStartTimeItWasRecordedWith) {
  const ServerProcess self = Self();
  EXPECT_TRUE(Running(self));
  ServerProcess other = self;
  other.startTime += 1;  // the same PID, given to a later process
  EXPECT_FALSE(Running(other));

  // A child that ended and is not reaped yet has ended.
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ), 0);
  errors::Result<ServerProcess> recorded = Identify(child, "true");
  siginfo_t info{};
  // Blocks until the child has ended, but WNOWAIT leaves it unreaped, so its /proc entry is still
  // there for the checks below. The waitpid at the end reaps it.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  if (recorded.ok()) {  // it may have ended before it was looked at
    EXPECT_FALSE(Running(*recorded));
  }
  EXPECT_FALSE(Identify(child, "true").ok());
  ::waitpid(child, nullptr, 0);
}

TEST_F(ServersFileTest, LoadServersFillsOnlyWhatTheEnvironmentLeavesUnset) {
  ::setenv("DRIVER_TEST_SERVERS_FILE_TEST_SET", "mine", 1);
  ::unsetenv("DRIVER_TEST_SERVERS_FILE_TEST_UNSET");
  ::unsetenv("SERVERS_FILE_TEST_OTHER");
  // The PID line names this running process, so LoadServers accepts the file and the three
  // variables show its choice for each name: already set, unset, and without the DRIVER_TEST_
  // prefix.
  ASSERT_TRUE(WriteSettings(path_, {{"DRIVER_TEST_SERVERS_FILE_TEST_SET", "file"},
                                    {"DRIVER_TEST_SERVERS_FILE_TEST_UNSET", "file"},
                                    {"SERVERS_FILE_TEST_OTHER", "file"},
                                    {"PID", PidLine(Self())}})
                  .ok());
  LoadServers(path_);
  EXPECT_STREQ(std::getenv("DRIVER_TEST_SERVERS_FILE_TEST_SET"), "mine");
  EXPECT_STREQ(std::getenv("DRIVER_TEST_SERVERS_FILE_TEST_UNSET"), "file");
  EXPECT_EQ(std::getenv("SERVERS_FILE_TEST_OTHER"), nullptr);
  ::unsetenv("DRIVER_TEST_SERVERS_FILE_TEST_SET");
  ::unsetenv("DRIVER_TEST_SERVERS_FILE_TEST_UNSET");
}

TEST_F(ServersFileTest, LoadServersIgnoresAFileWhoseServersAreGone) {
  ::unsetenv("DRIVER_TEST_SERVERS_FILE_TEST_STALE");
  ServerProcess gone = Self();
  gone.startTime += 1;
  // The first PID line is valid and only the second is stale, which shows that a single missing
  // process is enough to reject the whole file.
  ASSERT_TRUE(WriteSettings(path_, {{"DRIVER_TEST_SERVERS_FILE_TEST_STALE", "file"},
                                    {"PID", PidLine(Self())},
                                    {"PID", PidLine(gone)}})
                  .ok());
  LoadServers(path_);
  EXPECT_EQ(std::getenv("DRIVER_TEST_SERVERS_FILE_TEST_STALE"), nullptr);

  LoadServers(dir_ + "/missing");  // no file: nothing happens
  EXPECT_EQ(std::getenv("DRIVER_TEST_SERVERS_FILE_TEST_STALE"), nullptr);
}

}  // namespace
}  // namespace test_support
