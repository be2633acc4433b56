// The listener against another CoAP implementation: libcoap's command-line
// client, run as a child process.

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "drivers/coap/mycoap/mycoap.h"
#include "drivers/coap/mycoap/tests/server.h"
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
  o.status = client.Wait(std::chrono::seconds(30));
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
