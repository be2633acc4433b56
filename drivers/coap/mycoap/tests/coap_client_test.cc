// The listener against another CoAP implementation: libcoap's command-line
// client, run as a child process.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "drivers/coap/mycoap/mycoap.h"
#include "drivers/coap/mycoap/tests/server.h"
#include "sdk/sync/mutex.h"
#include "tests/support/child_process.h"

namespace mycoap {
namespace {

using test::Server;

constexpr const char* kClient = "/usr/bin/coap-client-notls";

// A private folder for the client's output files, removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the client with `args` and the URI of `path` on `port`.
Outcome RunClient(std::vector<std::string> args, int port, const std::string& path) {
  TempDir dir("coap-client");
  args.push_back("-B");  // give up after 10 s without an answer
  args.push_back("10");
  args.push_back("coap://127.0.0.1:" + std::to_string(port) + "/" + path);
  ChildProcess client(kClient, args, dir.path(), {}, dir.path());
  Outcome o;
  o.status = client.Wait();
  o.out = client.Stdout();
  o.err = client.Stderr();
  return o;
}

class CoapClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kClient, X_OK) != 0) GTEST_SKIP() << kClient << " is missing (package libcoap3-bin)";
  }
};

// A confirmable POST: the handler sees the payload and the path, and the
// client prints the handler's reply text.
TEST_F(CoapClientTest, ConfirmableRequestGetsTheHandlersReply) {
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->Handle("sensors/", [](const Request& r) {
                   Message ack = AcknowledgementOf(r.message, kContent);
                   ack.options.push_back(UintOption(kContentFormat, kTextPlain));
                   ack.payload = "got " + Path(r.message) + " " + r.message.payload;
                   return std::optional<Message>(ack);
                 }).ok());
  Server server(MyCoap::Options{}, mux);
  ASSERT_TRUE(server.listening());

  Outcome o = RunClient({"-m", "post", "-e", "{\"id\":\"d1\"}"}, server.port(), "sensors/temp");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "got sensors/temp {\"id\":\"d1\"}\n") << o.err;  // the client ends the output with a line end
}

// Records every body the handler is given and answers with its length and
// a digest of it.
class BodyRecorder {
 public:
  Handler handler() {
    return [this](const Request& r) {
      {
        concurrent::MutexLock lock(&mu_);
        bodies_.push_back(r.message.payload);
      }
      Message ack = AcknowledgementOf(r.message, kContent);
      ack.options.push_back(UintOption(kContentFormat, kTextPlain));
      ack.payload = Digest(r.message.payload);
      return std::optional<Message>(ack);
    };
  }
  std::vector<std::string> Bodies() {
    concurrent::MutexLock lock(&mu_);
    return bodies_;
  }
  static std::string Digest(const std::string& body) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : body) h = (h ^ c) * 1099511628211ull;
    return fmt::format("{} {:016x}", body.size(), h);
  }

 private:
  concurrent::Mutex mu_;
  std::vector<std::string> bodies_ ABSL_GUARDED_BY(mu_);
};

// A body of `size` bytes that shows misplaced blocks: each position holds
// a character of its own offset.
std::string Body(size_t size) {
  std::string body(size, ' ');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return body;
}

// Bodies the client sends in Block1 blocks reach the handler whole, once,
// whatever the block size; the reply to the last block carries the answer.
TEST_F(CoapClientTest, BodiesSentInBlocksArriveWholeOnce) {
  BodyRecorder recorder;
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->Handle("up", recorder.handler()).ok());
  Server server(MyCoap::Options{}, mux);
  ASSERT_TRUE(server.listening());
  TempDir files("coap-bodies");
  size_t expected = 0;
  for (size_t size : {size_t{1}, size_t{1024}, size_t{1025}, size_t{4000}, size_t{65536}}) {
    const std::string body = Body(size);
    const std::string file = files.path() + "/body-" + std::to_string(size);
    {
      std::ofstream out(file, std::ios::binary);
      out << body;
    }
    for (int block : {16, 64, 1024}) {
      SCOPED_TRACE(fmt::format("{} bytes in blocks of {}", size, block));
      Outcome o = RunClient({"-m", "post", "-b", std::to_string(block), "-f", file}, server.port(), "up");
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.out, BodyRecorder::Digest(body) + "\n") << o.err;
      ++expected;
      std::vector<std::string> bodies = recorder.Bodies();
      ASSERT_EQ(bodies.size(), expected);
      EXPECT_TRUE(bodies.back() == body);
    }
  }
}

// A body past the limit is refused with 4.13 and never handled.
TEST_F(CoapClientTest, ABodyPastTheLimitGets413) {
  BodyRecorder recorder;
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->Handle("up", recorder.handler()).ok());
  MyCoap::Options options;
  options.maxBodySize = 4096;
  Server server(options, mux);
  ASSERT_TRUE(server.listening());
  TempDir files("coap-large");
  const std::string file = files.path() + "/body";
  {
    std::ofstream out(file, std::ios::binary);
    out << Body(5000);
  }
  Outcome o = RunClient({"-m", "post", "-b", "1024", "-f", file}, server.port(), "up");
  EXPECT_NE(o.err.find("4.13"), std::string::npos) << "stdout: " << o.out << "\nstderr: " << o.err;
  EXPECT_TRUE(recorder.Bodies().empty());
}

// A reply longer than one block arrives whole, in Block2 blocks.
TEST_F(CoapClientTest, ALongReplyArrivesWhole) {
  const std::string text = Body(5000);
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->Handle("long", [&text](const Request& r) {
                   Message ack = AcknowledgementOf(r.message, kContent);
                   ack.options.push_back(UintOption(kContentFormat, kTextPlain));
                   ack.payload = text;
                   return std::optional<Message>(ack);
                 }).ok());
  Server server(MyCoap::Options{}, mux);
  ASSERT_TRUE(server.listening());
  Outcome o = RunClient({"-m", "post", "-e", "x"}, server.port(), "long");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out == text + "\n") << o.out.size() << " bytes; stderr: " << o.err;
}

TEST_F(CoapClientTest, UnmatchedPathGets404) {
  Server server(MyCoap::Options{}, std::make_shared<ServeMux>());
  ASSERT_TRUE(server.listening());
  Outcome o = RunClient({"-m", "get"}, server.port(), "nowhere");
  // The client prints a response code that is not 2.xx on standard error.
  EXPECT_NE(o.err.find("4.04"), std::string::npos) << "stdout: " << o.out << "\nstderr: " << o.err;
  EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace mycoap
