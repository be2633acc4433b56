// The endpoint on a loopback socket against real DTLS peers: libcoap's
// command-line clients (on OpenSSL and on GnuTLS) run as child processes,
// and OpenSSL clients in the test itself.

#include "drivers/coap/mycoap/dtls/dtls_endpoint.h"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own count of heap in use (their runtimes define it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drivers/coap/mycoap/dtls/tests/dtls_client.h"
#include "sdk/logger/logger.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"

namespace mycoap::dtls {
namespace {

using namespace std::chrono_literals;
using test::ClientConfig;
using test::Echo;
using test::UdpClient;

constexpr const char* kOpenSslClient = "/usr/bin/coap-client-openssl";
constexpr const char* kGnuTlsClient = "/usr/bin/coap-client-gnutls";

using testing_support::Eventually;

// A private folder, removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / fmt::format("{}-{}-{}", name, ::getpid(), next_++)) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string path() const { return path_.string(); }

 private:
  static inline std::atomic<int> next_{0};
  std::filesystem::path path_;
};

// An endpoint serving from a thread of its own; closed and joined by the
// destructor.
class Running {
 public:
  Running(Options options, std::shared_ptr<const KeyStore> keys, Deliver deliver) {
    errors::Result<std::unique_ptr<DtlsEndpoint>> listening =
        DtlsEndpoint::Listen(options, std::move(keys), std::move(deliver));
    if (!listening.ok()) {
      error_ = listening.error();
      return;
    }
    endpoint_ = std::move(listening).value();
    thread_ = std::thread([this] { ended_ = endpoint_->Serve(); });
  }
  ~Running() { Stop().IgnoreError(); }

  bool ok() const { return endpoint_ != nullptr; }
  const errors::Error& error() const { return error_; }
  int port() const { return endpoint_->Port(); }
  Counters stats() const { return endpoint_->Stats(); }

  errors::Error Stop() {
    if (thread_.joinable()) {
      errors::Error closed = endpoint_->Close();
      thread_.join();
      if (!closed.ok()) return closed;
    }
    return ended_;
  }

 private:
  std::unique_ptr<DtlsEndpoint> endpoint_;
  errors::Error error_;
  errors::Error ended_;
  std::thread thread_;
};

Options Loopback() {
  Options o;
  o.address = "127.0.0.1:0";
  return o;
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a libcoap client: a confirmable POST of `payload` to coaps://127.0.0.1:<port>/echo
// with identity `identity` and key `key`, giving up after `wait` seconds.
Outcome RunLibcoap(const char* program, int port, const std::string& identity, const std::string& key,
                   const std::string& payload, int wait = 10) {
  TempDir dir("coaps-client");
  std::vector<std::string> args = {"-m", "post", "-e", payload, "-u", identity, "-k", key, "-B", std::to_string(wait),
                                   fmt::format("coaps://127.0.0.1:{}/echo", port)};
  ChildProcess client(program, args, dir.path(), {}, dir.path());
  Outcome o;
  o.status = client.Wait(std::chrono::seconds(wait + 20));
  o.out = client.Stdout();
  o.err = client.Stderr();
  return o;
}

std::shared_ptr<KeyStore> Keys(std::map<std::string, std::string> table) {
  auto keys = std::make_shared<KeyStore>();
  EXPECT_TRUE(keys->Replace(std::move(table)).ok());
  return keys;
}

const char* const kLibcoapClients[] = {kOpenSslClient, kGnuTlsClient};

class CoapsLibcoapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* client : kLibcoapClients) {
      if (::access(client, X_OK) != 0) GTEST_SKIP() << client << " is missing (package libcoap3-bin)";
    }
  }
};

// Each libcoap client, with the right identity and key, gets the answer of
// the message path through the session; the identity comes with the
// plaintext.
TEST_F(CoapsLibcoapTest, RightKeyGetsTheReply) {
  Echo echo;
  auto keys = Keys({{"dev-1", "the key of dev 1"}, {"dev-2", "hex:6b65792d32"}});
  Running server(Loopback(), keys, echo.deliver());
  ASSERT_TRUE(server.ok()) << server.error().message();
  const struct {
    const char* client;
    const char* identity;
    const char* key;  // as the client types it
  } kCases[] = {
      {kOpenSslClient, "dev-1", "the key of dev 1"},
      {kGnuTlsClient, "dev-1", "the key of dev 1"},
      {kOpenSslClient, "dev-2", "key-2"},  // the hex: form's bytes
      {kGnuTlsClient, "dev-2", "key-2"},
  };
  size_t expected = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{} as {}", c.client, c.identity));
    Outcome o = RunLibcoap(c.client, server.port(), c.identity, c.key, "{\"id\":\"d1\"}");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "echo {\"id\":\"d1\"}\n") << o.err;
    std::vector<Echo::Got> got = echo.got();
    ASSERT_EQ(got.size(), ++expected);
    EXPECT_EQ(got.back().identity, c.identity);
  }
  EXPECT_EQ(server.stats().handshakesCompleted, 4u);
}

// A wrong key, an unknown identity, or no key at all: the handshake fails
// and nothing is delivered.
TEST_F(CoapsLibcoapTest, WrongKeyOrUnknownIdentityDeliversNothing) {
  Echo echo;
  auto keys = Keys({{"dev-1", "right key"}});
  Running server(Loopback(), keys, echo.deliver());
  ASSERT_TRUE(server.ok());
  const struct {
    const char* identity;
    const char* key;
  } kCases[] = {{"dev-1", "wrong key"}, {"nobody", "right key"}};
  for (const char* client : kLibcoapClients) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(fmt::format("{} as {} with {}", client, c.identity, c.key));
      Outcome o = RunLibcoap(client, server.port(), c.identity, c.key, "x", 3);
      EXPECT_EQ(o.out.find("echo"), std::string::npos) << o.out;
    }
  }
  // With no key configured every handshake fails.
  ASSERT_TRUE(keys->Replace({}).ok());
  for (const char* client : kLibcoapClients) {
    SCOPED_TRACE(client);
    Outcome o = RunLibcoap(client, server.port(), "dev-1", "right key", "x", 3);
    EXPECT_EQ(o.out.find("echo"), std::string::npos) << o.out;
  }
  EXPECT_EQ(echo.count(), 0u);
  EXPECT_EQ(server.stats().handshakesCompleted, 0u);
  EXPECT_EQ(server.stats().sessionsOpen, 0u);
}

// Removing a key closes the session that used it: the client is told
// (close_notify), its next request gets no answer, and a new handshake
// fails; libcoap's client, which makes a new handshake per run, fails too.
TEST_F(CoapsLibcoapTest, RemovedKeyClosesItsSession) {
  Echo echo;
  auto keys = Keys({{"dev-1", "key one"}, {"dev-2", "key two"}});
  Running server(Loopback(), keys, echo.deliver());
  ASSERT_TRUE(server.ok());
  UdpClient client(server.port(), ClientConfig{"dev-1", "key one"});
  UdpClient other(server.port(), ClientConfig{"dev-2", "key two"});
  ASSERT_TRUE(client.Handshake());
  ASSERT_TRUE(other.Handshake());
  ASSERT_TRUE(client.Send(test::Request(1, "before")));
  std::optional<std::string> answer = client.Receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(test::AnswerOf(*answer, 1), "echo before");
  ASSERT_EQ(RunLibcoap(kOpenSslClient, server.port(), "dev-1", "key one", "libcoap before").out,
            "echo libcoap before\n");

  ASSERT_TRUE(keys->Replace({{"dev-2", "key two"}}).ok());
  ASSERT_TRUE(Eventually([&] { return server.stats().closedKeyChange == 1; }));
  EXPECT_FALSE(client.Receive(5s).has_value());
  EXPECT_TRUE(client.Closed());
  const uint64_t delivered = echo.count();
  client.SendRaw(std::string("\x17\xfe\xfd\x00\x01\x00\x00\x00\x00\x00\x05\x00\x03", 13) + "abc");

  UdpClient again(server.port(), ClientConfig{"dev-1", "key one"});
  EXPECT_FALSE(again.Handshake(3s));
  EXPECT_EQ(RunLibcoap(kOpenSslClient, server.port(), "dev-1", "key one", "libcoap after", 3).out.find("echo"),
            std::string::npos);
  EXPECT_EQ(echo.count(), delivered);

  // The other identity's session is untouched.
  ASSERT_TRUE(other.Send(test::Request(2, "still")));
  answer = other.Receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(test::AnswerOf(*answer, 2), "echo still");
}

// The suites a client may ask for negotiate and carry requests; suites
// outside the PSK AEAD set are refused.
TEST(CoapsEndpointTest, CipherSuites) {
  Echo echo;
  auto keys = Keys({{"dev", "hex:000102030405060708090a0b0c0d0e0f"}});
  Running server(Loopback(), keys, echo.deliver());
  ASSERT_TRUE(server.ok());
  const std::string key = keys->Key("dev").value();
  const struct {
    const char* suite;
    bool ok;
  } kCases[] = {
      {"PSK-AES128-CCM8", true},          // TLS_PSK_WITH_AES_128_CCM_8
      {"PSK-AES256-CCM8", true},
      {"PSK-AES128-CCM", true},
      {"PSK-AES128-GCM-SHA256", true},    // TLS_PSK_WITH_AES_128_GCM_SHA256
      {"PSK-AES256-GCM-SHA384", true},    // TLS_PSK_WITH_AES_256_GCM_SHA384
      {"PSK-CHACHA20-POLY1305", true},
      {"ECDHE-PSK-CHACHA20-POLY1305", true},
      {"PSK-AES128-CBC-SHA256", false},
      {"DHE-PSK-AES128-GCM-SHA256", false},
  };
  uint16_t id = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.suite);
    UdpClient client(server.port(), ClientConfig{"dev", key, c.suite});
    ASSERT_TRUE(client.ok());
    ASSERT_EQ(client.Handshake(5s), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(client.Cipher(), c.suite);
    ASSERT_TRUE(client.Send(test::Request(++id, c.suite)));
    std::optional<std::string> answer = client.Receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(test::AnswerOf(*answer, id), std::string("echo ") + c.suite);
  }
}

// The default address listens dual-stack: an IPv4 client is served, its
// address shown as IPv4-mapped.
TEST(CoapsEndpointTest, DualStackByDefault) {
  Echo echo;
  Options o;
  o.address = ":0";
  Running server(o, Keys({{"dev", "k"}}), echo.deliver());
  ASSERT_TRUE(server.ok()) << server.error().message();
  UdpClient client(server.port(), ClientConfig{"dev", "k"});
  ASSERT_TRUE(client.Handshake());
  ASSERT_TRUE(client.Send(test::Request(1, "v4")));
  std::optional<std::string> answer = client.Receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(test::AnswerOf(*answer, 1), "echo v4");
  ASSERT_EQ(echo.got().size(), 1u);
  EXPECT_EQ(echo.got()[0].from, fmt::format("[::ffff:127.0.0.1]:{}", client.LocalPort()));
}

// Binding errors read as the plain listener's; options out of range are
// refused before anything is bound.
TEST(CoapsEndpointTest, ListenErrors) {
  Echo echo;
  auto keys = Keys({});
  Running first(Loopback(), keys, echo.deliver());
  ASSERT_TRUE(first.ok());
  Options taken = Loopback();
  taken.address = fmt::format("127.0.0.1:{}", first.port());
  errors::Result<std::unique_ptr<DtlsEndpoint>> second = DtlsEndpoint::Listen(taken, keys, echo.deliver());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), fmt::format("listen udp 127.0.0.1:{}: bind: Address already in use", first.port()));

  const struct {
    const char* name;
    std::function<void(Options&)> change;
    const char* error;
  } kCases[] = {
      {"no threads", [](Options& o) { o.threads = 0; }, "coaps: receiving threads must be 1 to 1024, not 0"},
      {"no sessions", [](Options& o) { o.maxSessions = 0; }, "coaps: maxSessions must be at least 1"},
      {"no handshakes", [](Options& o) { o.maxHandshakes = 0; }, "coaps: maxHandshakes must be at least 1"},
      {"no idle time", [](Options& o) { o.idleTimeout = 0s; }, "coaps: idleTimeout must be at least 1 s"},
      {"no handshake time", [](Options& o) { o.handshakeTimeout = 0s; }, "coaps: handshakeTimeout must be at least 1 s"},
      {"unknown network", [](Options& o) { o.network = "tcp"; }, "listen tcp 127.0.0.1:0: unknown network tcp"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Options o = Loopback();
    c.change(o);
    errors::Result<std::unique_ptr<DtlsEndpoint>> refused = DtlsEndpoint::Listen(o, keys, echo.deliver());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), c.error);
  }
}

// Close ends Serve with ErrEndpointClosed, frees the port at once and
// makes the sessions' ReplyPaths fail.
TEST(CoapsEndpointTest, CloseFreesThePortAndEndsReplyPaths) {
  std::shared_ptr<ReplyPath> kept;
  Address peer;
  concurrent::Mutex mu;
  Deliver keep = [&](std::shared_ptr<ReplyPath> reply, const Address& from, std::string_view, const std::string&) {
    concurrent::MutexLock lock(&mu);
    kept = std::move(reply);
    peer = from;
  };
  auto listening = DtlsEndpoint::Listen(Loopback(), Keys({{"dev", "k"}}), keep);
  ASSERT_TRUE(listening.ok());
  std::unique_ptr<DtlsEndpoint> endpoint = std::move(listening).value();
  errors::Error ended;
  std::thread serving([&] { ended = endpoint->Serve(); });
  const int port = endpoint->Port();
  UdpClient client(port, ClientConfig{"dev", "k"});
  ASSERT_TRUE(client.Handshake());
  ASSERT_TRUE(client.Send(test::Request(1, "x")));
  ASSERT_TRUE(Eventually([&] {
    concurrent::MutexLock lock(&mu);
    return kept != nullptr;
  }));
  {
    concurrent::MutexLock lock(&mu);
    EXPECT_TRUE(kept->Send(peer, "reply").ok());
  }
  EXPECT_TRUE(endpoint->Close().ok());
  serving.join();
  EXPECT_TRUE(ended.Is(ErrEndpointClosed()));
  EXPECT_EQ(endpoint->Port(), 0);
  EXPECT_TRUE(endpoint->Serve().Is(ErrEndpointClosed()));
  {
    concurrent::MutexLock lock(&mu);
    EXPECT_FALSE(kept->Send(peer, "reply").ok());
  }
  Options same = Loopback();
  same.address = fmt::format("127.0.0.1:{}", port);
  auto again = DtlsEndpoint::Listen(same, Keys({}), keep);
  EXPECT_TRUE(again.ok()) << again.error().message();
}

// Many clients at once on three receiving threads, each reply sent later
// from another thread (as the listener does when a reply waits for the
// broker), and the key table replaced with the same keys all the while:
// every request is answered and no session closes. After Close a kept
// reply path fails instead of sending.
TEST(CoapsEndpointTest, ConcurrentClientsWithRepliesFromOtherThreads) {
  struct Job {
    std::shared_ptr<ReplyPath> reply;
    Address to;
    std::string bytes;
  };
  concurrent::Mutex mu;
  std::vector<Job> jobs;  // guarded by mu
  Job last;               // guarded by mu: the latest job
  bool stop = false;      // guarded by mu
  Deliver later = [&](std::shared_ptr<ReplyPath> reply, const Address& from, std::string_view plaintext,
                      const std::string& identity) {
    errors::Result<Message> request = Parse(plaintext);
    if (!request.ok()) return;
    Message ack = AcknowledgementOf(*request, kContent);
    ack.payload = identity + " " + request->payload;
    errors::Result<std::string> bytes = Encode(ack);
    if (!bytes.ok()) return;
    concurrent::MutexLock lock(&mu);
    last = Job{reply, from, *bytes};
    jobs.push_back(Job{std::move(reply), from, std::move(bytes).value()});
  };
  std::map<std::string, std::string> table;
  for (int i = 0; i < 8; ++i) table.emplace(fmt::format("dev-{}", i), fmt::format("key {}", i));
  auto keys = Keys(table);
  Options o = Loopback();
  o.threads = 3;
  Running server(o, keys, later);
  ASSERT_TRUE(server.ok());

  std::atomic<uint64_t> sent{0}, refused{0};
  auto reply_loop = [&] {
    for (;;) {
      std::vector<Job> taken;
      {
        concurrent::MutexLock lock(&mu);
        auto ready = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return stop || !jobs.empty(); };
        mu.AwaitWithTimeout(concurrent::Condition(&ready), 100ms);
        if (stop && jobs.empty()) return;
        taken.swap(jobs);
      }
      for (Job& job : taken) (job.reply->Send(job.to, job.bytes).ok() ? sent : refused).fetch_add(1);
    }
  };
  std::vector<std::thread> repliers;
  for (int i = 0; i < 2; ++i) repliers.emplace_back(reply_loop);
  std::atomic<bool> replacing{true};
  std::thread replacer([&] {
    while (replacing.load()) {
      EXPECT_TRUE(keys->Replace(table).ok());
      std::this_thread::sleep_for(2ms);
    }
  });

  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      const std::string identity = fmt::format("dev-{}", i);
      UdpClient client(server.port(), ClientConfig{identity, fmt::format("key {}", i)});
      if (!client.Handshake()) return;
      for (uint16_t id = 1; id <= 50; ++id) {
        const std::string payload = fmt::format("m{}", id);
        bool got = false;
        for (int attempt = 0; attempt < 10 && !got; ++attempt) {
          if (!client.Send(test::Request(id, payload))) return;
          const auto until = std::chrono::steady_clock::now() + 1s;
          while (!got && std::chrono::steady_clock::now() < until) {
            std::optional<std::string> answer = client.Receive(100ms);
            got = answer && test::AnswerOf(*answer, id) == identity + " " + payload;
          }
        }
        if (got) answered.fetch_add(1);
      }
    });
  }
  for (std::thread& t : clients) t.join();
  replacing.store(false);
  replacer.join();
  EXPECT_EQ(answered.load(), 8 * 50);
  EXPECT_EQ(server.stats().closedKeyChange, 0u);
  EXPECT_EQ(server.stats().sessionsOpen, 8u);

  EXPECT_EQ(refused.load(), 0u);

  // A reply path kept past Close fails.
  EXPECT_TRUE(server.Stop().Is(ErrEndpointClosed()));
  Job kept;
  {
    concurrent::MutexLock lock(&mu);
    stop = true;
    kept = last;
  }
  for (std::thread& t : repliers) t.join();
  ASSERT_NE(kept.reply, nullptr);
  EXPECT_FALSE(kept.reply->Send(kept.to, kept.bytes).ok());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Resident memory of this process in bytes. Under a sanitizer it says
// little: freed memory waits in quarantine, shadow memory grows with it.
size_t Rss() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Heap bytes in use (allocated and not freed), with or without a sanitizer.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// A flood of ClientHellos without cookies from many ports, of handshakes
// that pass the cookie exchange and never finish, and of garbage, while a
// keyed client sends requests: every request is answered, the sessions and
// handshakes stay within their bounds, and memory stays flat.
TEST(CoapsEndpointTest, FloodAndGarbageLeaveSessionsServedAndMemoryFlat) {
  Echo echo(/*record=*/false);
  Options o = Loopback();
  o.maxHandshakes = 16;
  o.maxSessions = 64;
  o.handshakeTimeout = 2s;
  Running server(o, Keys({{"dev", "the key"}}), echo.deliver());
  ASSERT_TRUE(server.ok());
  const int port = server.port();

  // Warm up: what the endpoint allocates once (threads, OpenSSL's tables)
  // is not growth.
  {
    UdpClient warm(port, ClientConfig{"dev", "the key"});
    ASSERT_TRUE(warm.Handshake());
  }
  UdpClient keyed(port, ClientConfig{"dev", "the key"});
  ASSERT_TRUE(keyed.Handshake());
  const size_t rss_before = Rss();
  const size_t heap_before = HeapInUse();

  test::MemoryClient probe(ClientConfig{"dev", "the key"});
  probe.Handshake();
  const std::string hello = probe.Output();
  ASSERT_FALSE(hello.empty());

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> flooded{0};
  std::atomic<size_t> worst_sessions{0}, worst_handshakes{0};
  std::thread flood([&] {
    std::vector<int> sockets;
    for (int i = 0; i < 64; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(port));
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) sockets.push_back(fd);
    }
    std::mt19937 random(7);
    std::string garbage(200, '\0');
    for (uint64_t i = 0; i < 40000 && !stop.load(); ++i) {
      const int fd = sockets[i % sockets.size()];
      if (i % 2 == 0) {
        (void)::send(fd, hello.data(), hello.size(), 0);
      } else {
        for (char& c : garbage) c = static_cast<char>(random());
        if (i % 6 == 1) garbage[0] = 0x17, garbage[1] = static_cast<char>(0xFE);  // looks like data of no session
        (void)::send(fd, garbage.data(), garbage.size() - i % 150, 0);
      }
      flooded.fetch_add(1);
      if (i % 256 == 0) std::this_thread::sleep_for(1ms);  // a flood the receiving threads can keep up with
    }
    for (int fd : sockets) ::close(fd);
  });
  // Handshakes that pass the cookie exchange and stop: a wrong key leaves
  // them open until their time-out.
  std::thread half_open([&] {
    for (int i = 0; i < 60 && !stop.load(); ++i) {
      UdpClient wrong(port, ClientConfig{"dev", "not the key"});
      wrong.Handshake(50ms);
    }
  });
  std::thread watch([&] {
    while (!stop.load()) {
      const Counters c = server.stats();
      size_t s = worst_sessions.load(), h = worst_handshakes.load();
      if (c.sessionsOpen > s) worst_sessions.store(c.sessionsOpen);
      if (c.handshakesInProgress > h) worst_handshakes.store(c.handshakesInProgress);
      std::this_thread::sleep_for(1ms);
    }
  });

  // The keyed client's requests, each sent again after 1 s without an
  // answer as a CoAP client would (the flood may push a datagram out of a
  // full socket buffer).
  int answered = 0;
  for (uint16_t id = 1; id <= 200; ++id) {
    const std::string payload = fmt::format("m{}", id);
    bool got = false;
    for (int attempt = 0; attempt < 10 && !got; ++attempt) {
      ASSERT_TRUE(keyed.Send(test::Request(id, payload)));
      const auto until = std::chrono::steady_clock::now() + 1s;
      while (!got && std::chrono::steady_clock::now() < until) {
        std::optional<std::string> answer = keyed.Receive(100ms);
        if (answer && test::AnswerOf(*answer, id) == "echo " + payload) got = true;
      }
    }
    if (got) ++answered;
  }
  flood.join();
  half_open.join();
  stop.store(true);
  watch.join();

  EXPECT_EQ(answered, 200);
  const Counters c = server.stats();
  EXPECT_GT(c.cookiesSent, 1000u);
  EXPECT_GT(c.recordsDropped, 1000u);
  EXPECT_LE(worst_sessions.load(), o.maxSessions);
  EXPECT_LE(worst_handshakes.load(), o.maxHandshakes);
  EXPECT_EQ(c.handshakesCompleted, 2u);  // the warm-up client and the keyed one
  // The half-open handshakes go at their time-out.
  EXPECT_TRUE(Eventually([&] { return server.stats().handshakesInProgress == 0; }));
  const size_t rss_after = Rss();
  const size_t heap_after = HeapInUse();
  std::printf("flood: %llu datagrams, %llu cookies, %llu dropped, %llu handshakes refused, heap %+.1f MiB, rss %+.1f MiB\n",
              static_cast<unsigned long long>(flooded.load()), static_cast<unsigned long long>(c.cookiesSent),
              static_cast<unsigned long long>(c.recordsDropped), static_cast<unsigned long long>(c.handshakesRefused),
              (static_cast<double>(heap_after) - static_cast<double>(heap_before)) / (1 << 20),
              (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / (1 << 20));
  EXPECT_LT(heap_after, heap_before + (size_t{4} << 20));
  if (!kSanitized) {
    EXPECT_LT(rss_after, rss_before + (size_t{24} << 20));
  }
}

// The process log at debug level while handshakes succeed, fail, and
// sessions close for a removed key: identities show, keys never (neither
// their text nor their bytes in hexadecimal).
TEST(CoapsEndpointTest, KeysNeverInTheLog) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("coaps-log-{}", ::getpid());
  std::filesystem::remove_all(dir);
  logger::Config config;
  config.Level = 5;  // DEBUG
  config.Format = "text";
  config.Output = "file";
  config.OutputFile = (dir / "driver.log").string();
  logger::InitLogger(config);

  const std::string text_key = "Tr0ub4dor-text-key";
  const std::string hex_bytes = "binary-key-bytes";  // given as hex:62696e...
  std::string hex_text;
  for (unsigned char ch : hex_bytes) hex_text += fmt::format("{:02x}", ch);
  Echo echo;
  auto keys = Keys({{"dev-text", text_key}, {"dev-hex", "hex:" + hex_text}});
  {
    Running server(Loopback(), keys, echo.deliver());
    ASSERT_TRUE(server.ok());
    UdpClient good(server.port(), ClientConfig{"dev-text", text_key});
    ASSERT_TRUE(good.Handshake());
    UdpClient good_hex(server.port(), ClientConfig{"dev-hex", hex_bytes});
    ASSERT_TRUE(good_hex.Handshake());
    ASSERT_TRUE(good.Send(test::Request(1, "x")));
    ASSERT_TRUE(good.Receive().has_value());
    UdpClient wrong(server.port(), ClientConfig{"dev-text", hex_bytes});
    EXPECT_FALSE(wrong.Handshake(2s));
    UdpClient stranger(server.port(), ClientConfig{"stranger", text_key});
    EXPECT_FALSE(stranger.Handshake(2s));
    if (::access(kOpenSslClient, X_OK) == 0) {
      RunLibcoap(kOpenSslClient, server.port(), "dev-text", text_key, "libcoap");
      RunLibcoap(kOpenSslClient, server.port(), "dev-hex", "wrong", "libcoap", 2);
    }
    ASSERT_TRUE(keys->Replace({{"dev-text", text_key + "-new"}}).ok());
    ASSERT_TRUE(Eventually([&] { return server.stats().closedKeyChange >= 2; }));
  }
  logger::Config quiet;
  quiet.Level = 4;
  quiet.Format = "text";
  quiet.Output = "stderr";
  logger::InitLogger(quiet);

  std::ifstream in(dir / "driver.log");
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string log = whole.str();
  std::filesystem::remove_all(dir);
  EXPECT_NE(log.find("dev-text"), std::string::npos) << log;  // debug lines were written
  EXPECT_NE(log.find("established"), std::string::npos) << log;
  EXPECT_NE(log.find("stranger"), std::string::npos) << log;
  for (const std::string& secret : {text_key, hex_bytes, hex_text, std::string("Tr0ub4dor")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }
}

}  // namespace
}  // namespace mycoap::dtls
