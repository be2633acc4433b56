// The engine without a socket: OpenSSL clients on memory buffers, datagrams
// handed over by the test, time given by the test.

#include "drivers/coap/mycoap/dtls/internal/engine.h"

#include <netinet/in.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drivers/coap/mycoap/dtls/tests/dtls_client.h"

namespace mycoap::dtls::internal {
namespace {

using namespace std::chrono_literals;
using test::ClientConfig;
using test::Echo;
using test::MemoryClient;

Address Loopback(int port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(static_cast<uint16_t>(port));
  return Address::FromSockaddr(reinterpret_cast<sockaddr*>(&in), sizeof in);
}

// Collects what the engine sends, by destination. Thread-safe.
class Net : public Transport {
 public:
  errors::Error Send(const Address& to, std::string_view datagram) override {
    concurrent::MutexLock lock(&mu_);
    sent_[to.String()].emplace_back(datagram);
    ++total_;
    return errors::Error();
  }
  std::vector<std::string> Take(const Address& to) {
    concurrent::MutexLock lock(&mu_);
    std::vector<std::string> out;
    out.swap(sent_[to.String()]);
    return out;
  }
  size_t total() {
    concurrent::MutexLock lock(&mu_);
    return total_;
  }

 private:
  concurrent::Mutex mu_;
  std::map<std::string, std::vector<std::string>> sent_ ABSL_GUARDED_BY(mu_);
  size_t total_ ABSL_GUARDED_BY(mu_) = 0;
};

class CoapsEngineTest : public ::testing::Test {
 protected:
  void Start(Limits limits = Limits{}) {
    ASSERT_TRUE(keys_->Replace({{"dev-1", "key-one"}, {"dev-2", "key-two"}, {"dev-3", "key-three"}}).ok());
    errors::Result<std::shared_ptr<Engine>> made =
        Engine::New(limits, keys_, echo_.deliver(), net_, [this](bool warn, const std::string& line) {
          lines_.emplace_back(warn, line);
        });
    ASSERT_TRUE(made.ok()) << made.error().message();
    engine_ = *made;
    errors::Result<Engine::WorkerPtr> worker = engine_->NewWorker();
    ASSERT_TRUE(worker.ok()) << worker.error().message();
    worker_ = std::move(worker).value();
  }

  // Moves datagrams between `client` (at `from`) and the engine until both
  // are quiet; the client's handshake state after (1 done, 0 waiting, -1
  // failed).
  int Pump(MemoryClient& client, const Address& from) {
    int state = 0;
    for (int round = 0; round < 20; ++round) {
      state = client.Handshake();
      const std::string out = client.Output();
      if (!out.empty()) engine_->Input(*worker_, from, out, now_);
      const std::vector<std::string> back = net_->Take(from);
      for (const std::string& d : back) client.Input(d);
      if (out.empty() && back.empty()) break;
    }
    return state;
  }

  // A client of `identity` with `key`, its handshake run.
  std::unique_ptr<MemoryClient> Connect(const Address& from, const std::string& identity, const std::string& key,
                                        int* state) {
    auto client = std::make_unique<MemoryClient>(ClientConfig{identity, key});
    *state = Pump(*client, from);
    return client;
  }

  // A request through the session and its answer, if any.
  std::optional<std::string> Exchange(MemoryClient& client, const Address& from, uint16_t id,
                                      const std::string& payload) {
    if (!client.Send(test::Request(id, payload))) return std::nullopt;
    Pump(client, from);
    std::optional<std::string> answer = client.Receive();
    if (!answer) return std::nullopt;
    return test::AnswerOf(*answer, id);
  }

  std::shared_ptr<KeyStore> keys_ = std::make_shared<KeyStore>();
  Echo echo_;
  std::shared_ptr<Net> net_ = std::make_shared<Net>();
  std::shared_ptr<Engine> engine_;
  Engine::WorkerPtr worker_;
  Engine::Clock::time_point now_ = Engine::Clock::now();
  std::vector<std::pair<bool, std::string>> lines_;  // what the engine logged: warning?, line
};

// The whole way: cookie exchange, handshake, a request delivered with the
// identity, the reply encrypted back through the session.
TEST_F(CoapsEngineTest, HandshakeThenRequestAndReplyThroughTheSession) {
  Start();
  const Address from = Loopback(40001);
  int state = 0;
  auto client = Connect(from, "dev-1", "key-one", &state);
  ASSERT_EQ(state, 1);
  EXPECT_EQ(client->Cipher(), "PSK-AES128-CCM8");
  EXPECT_EQ(Exchange(*client, from, 7, "hello"), "echo hello");

  const std::vector<Echo::Got> got = echo_.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].identity, "dev-1");
  EXPECT_EQ(got[0].from, "127.0.0.1:40001");
  const Counters c = engine_->Stats();
  EXPECT_EQ(c.cookiesSent, 1u);
  EXPECT_EQ(c.handshakesCompleted, 1u);
  EXPECT_EQ(c.sessionsOpen, 1u);
  EXPECT_EQ(c.handshakesInProgress, 0u);
  EXPECT_EQ(c.delivered, 1u);
}

// Handshakes that must not open a session: an identity the store does not
// know ends at once with an alert; a wrong key leaves the client's Finished
// undecryptable, so the handshake ends at its time-out. Neither delivers.
TEST_F(CoapsEngineTest, UnknownIdentityOrWrongKeyOpensNoSession) {
  const struct {
    const char* name;
    const char* identity;
    const char* key;
    int state;  // the client's after the exchange
  } kCases[] = {
      {"unknown identity", "stranger", "key-one", -1},
      {"wrong key", "dev-1", "key-two", 0},
      {"key of another identity", "dev-2", "key-one", 0},
  };
  Start(Limits{.handshakeTimeout = 5s});
  int port = 41000;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Address from = Loopback(++port);
    int state = 0;
    auto client = Connect(from, c.identity, c.key, &state);
    EXPECT_EQ(state, c.state);
    if (client->Send(test::Request(1, "x"))) Pump(*client, from);
  }
  EXPECT_EQ(engine_->Stats().handshakesFailed, 1u);  // the unknown identity
  EXPECT_EQ(engine_->Stats().handshakesInProgress, 2u);
  engine_->Tick(now_ + 5s);
  const Counters after = engine_->Stats();
  EXPECT_EQ(after.handshakesFailed, 3u);
  EXPECT_EQ(after.handshakesInProgress, 0u);
  EXPECT_EQ(after.sessionsOpen, 0u);
  EXPECT_EQ(after.handshakesCompleted, 0u);
  EXPECT_EQ(echo_.count(), 0u);
}

// A key removed or changed closes the sessions that used it within one
// tick, with a close_notify the client sees; its ReplyPath fails and what
// it sends afterwards is dropped. An unchanged key keeps its session.
TEST_F(CoapsEngineTest, KeyRemovedOrChangedClosesItsSessions) {
  Start();
  const Address a = Loopback(42001), b = Loopback(42002), c = Loopback(42003);
  int state = 0;
  auto removed = Connect(a, "dev-1", "key-one", &state);
  ASSERT_EQ(state, 1);
  auto changed = Connect(b, "dev-2", "key-two", &state);
  ASSERT_EQ(state, 1);
  auto kept = Connect(c, "dev-3", "key-three", &state);
  ASSERT_EQ(state, 1);
  ASSERT_EQ(Exchange(*removed, a, 1, "before"), "echo before");
  std::vector<Echo::Got> before = echo_.got();

  ASSERT_TRUE(keys_->Replace({{"dev-2", "key-two-new"}, {"dev-3", "key-three"}}).ok());
  engine_->Tick(now_ + kTickInterval);
  EXPECT_EQ(engine_->Stats().closedKeyChange, 2u);
  EXPECT_EQ(engine_->Stats().sessionsOpen, 1u);

  for (auto* client : {removed.get(), changed.get()}) {
    const Address& from = client == removed.get() ? a : b;
    for (const std::string& d : net_->Take(from)) client->Input(d);
    EXPECT_FALSE(client->Receive().has_value());
    EXPECT_TRUE(client->Closed()) << "close_notify expected";
  }
  EXPECT_EQ(Exchange(*kept, c, 2, "still"), "echo still");
  EXPECT_EQ(echo_.got().size(), before.size() + 1);
}

// Without a tick, the next datagram of a session whose key was removed
// finds it closed and is not delivered.
TEST_F(CoapsEngineTest, KeyRemovalNoticedAtTheNextDatagram) {
  Start();
  const Address a = Loopback(43001);
  int state = 0;
  auto client = Connect(a, "dev-1", "key-one", &state);
  ASSERT_EQ(state, 1);
  ASSERT_TRUE(keys_->Replace({}).ok());
  EXPECT_FALSE(Exchange(*client, a, 1, "after").has_value());
  EXPECT_EQ(echo_.count(), 0u);
  EXPECT_EQ(engine_->Stats().closedKeyChange, 1u);
  EXPECT_TRUE(client->Closed());
}

// The ReplyPath fails once its session has closed, also after the engine
// is gone.
TEST_F(CoapsEngineTest, ReplyPathFailsAfterItsSessionCloses) {
  std::shared_ptr<ReplyPath> path;
  Address from_seen;
  keys_ = std::make_shared<KeyStore>();
  ASSERT_TRUE(keys_->Replace({{"dev-1", "key-one"}}).ok());
  auto made = Engine::New(Limits{}, keys_,
                          [&](std::shared_ptr<ReplyPath> reply, const Address& from, std::string_view,
                              const std::string&) {
                            path = std::move(reply);
                            from_seen = from;
                          },
                          net_, nullptr);
  ASSERT_TRUE(made.ok());
  engine_ = *made;
  worker_ = std::move(engine_->NewWorker()).value();
  const Address a = Loopback(44001);
  int state = 0;
  auto client = Connect(a, "dev-1", "key-one", &state);
  ASSERT_EQ(state, 1);
  ASSERT_TRUE(client->Send(test::Request(3, "x")));
  Pump(*client, a);
  ASSERT_NE(path, nullptr);
  EXPECT_TRUE(path->Send(from_seen, "late but fine").ok());
  EXPECT_FALSE(path->Send(Loopback(44002), "elsewhere").ok());
  engine_->Close();
  errors::Error after = path->Send(from_seen, "too late");
  EXPECT_FALSE(after.ok());
  EXPECT_EQ(after.message(), "coaps: session with 127.0.0.1:44001 closed");
  worker_.reset();
  engine_.reset();
  EXPECT_FALSE(path->Send(from_seen, "engine gone").ok());
}

// A datagram with data and then the peer's close_notify: the data is
// delivered with a reply path (whose Send fails, the session being gone),
// and the session closes.
TEST_F(CoapsEngineTest, DataThenCloseNotifyInOneDatagram) {
  std::vector<std::pair<bool, std::string>> seen;  // reply path present?, plaintext
  keys_ = std::make_shared<KeyStore>();
  ASSERT_TRUE(keys_->Replace({{"dev-1", "key-one"}}).ok());
  auto made = Engine::New(Limits{}, keys_,
                          [&](std::shared_ptr<ReplyPath> reply, const Address& from, std::string_view plaintext,
                              const std::string&) {
                            seen.emplace_back(reply != nullptr, std::string(plaintext));
                            if (reply != nullptr) {
                              EXPECT_FALSE(reply->Send(from, "too late").ok());
                            }
                          },
                          net_, nullptr);
  ASSERT_TRUE(made.ok());
  engine_ = *made;
  worker_ = std::move(engine_->NewWorker()).value();
  const Address a = Loopback(44501);
  int state = 0;
  auto client = Connect(a, "dev-1", "key-one", &state);
  ASSERT_EQ(state, 1);
  ASSERT_TRUE(client->Send("last words"));
  client->Shutdown();
  engine_->Input(*worker_, a, client->Output(), now_);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].first);
  EXPECT_EQ(seen[0].second, "last words");
  EXPECT_EQ(engine_->Stats().closedByPeer, 1u);
  EXPECT_EQ(engine_->Stats().sessionsOpen, 0u);
}

// Idle sessions close after idleTimeout without a datagram; a session in
// use stays.
TEST_F(CoapsEngineTest, IdleSessionsClose) {
  Start(Limits{.idleTimeout = 60s});
  const Address a = Loopback(45001), b = Loopback(45002);
  int state = 0;
  auto idle = Connect(a, "dev-1", "key-one", &state);
  ASSERT_EQ(state, 1);
  auto busy = Connect(b, "dev-2", "key-two", &state);
  ASSERT_EQ(state, 1);
  now_ += 40s;
  ASSERT_EQ(Exchange(*busy, b, 1, "x"), "echo x");
  engine_->Tick(now_);
  EXPECT_EQ(engine_->Stats().sessionsOpen, 2u);
  now_ += 30s;  // 70 s since a's last datagram, 30 s since b's
  engine_->Tick(now_);
  EXPECT_EQ(engine_->Stats().closedIdle, 1u);
  EXPECT_EQ(engine_->Stats().sessionsOpen, 1u);
  EXPECT_FALSE(Exchange(*idle, a, 2, "y").has_value());
  EXPECT_EQ(Exchange(*busy, b, 3, "z"), "echo z");
}

// Past maxSessions a new session closes the least recently used one.
TEST_F(CoapsEngineTest, SessionsPastTheLimitCloseTheLeastRecentlyUsed) {
  Start(Limits{.maxSessions = 2});
  const Address a = Loopback(46001), b = Loopback(46002), c = Loopback(46003);
  int state = 0;
  auto first = Connect(a, "dev-1", "key-one", &state);
  auto second = Connect(b, "dev-2", "key-two", &state);
  now_ += 1s;
  ASSERT_EQ(Exchange(*first, a, 1, "x"), "echo x");  // second is now the least recently used
  auto third = Connect(c, "dev-3", "key-three", &state);
  ASSERT_EQ(state, 1);
  const Counters counters = engine_->Stats();
  EXPECT_EQ(counters.sessionsOpen, 2u);
  EXPECT_EQ(counters.closedLimit, 1u);
  EXPECT_FALSE(Exchange(*second, b, 2, "y").has_value());
  EXPECT_EQ(Exchange(*first, a, 3, "z"), "echo z");
  EXPECT_EQ(Exchange(*third, c, 4, "w"), "echo w");
}

// At most maxHandshakes run after the cookie exchange; a ClientHello past
// that is dropped, and handshakes that never finish go at their time-out.
TEST_F(CoapsEngineTest, HandshakesInProgressAreBounded) {
  Start(Limits{.maxHandshakes = 2, .handshakeTimeout = 10s});
  std::vector<std::unique_ptr<MemoryClient>> clients;
  for (int i = 0; i < 4; ++i) {
    const Address from = Loopback(47001 + i);
    auto client = std::make_unique<MemoryClient>(ClientConfig{"dev-1", "key-one"});
    // ClientHello, HelloVerifyRequest, ClientHello with the cookie; the
    // server's flight is not passed back, so the handshake stays open.
    client->Handshake();
    engine_->Input(*worker_, from, client->Output(), now_);
    for (const std::string& d : net_->Take(from)) client->Input(d);
    client->Handshake();
    engine_->Input(*worker_, from, client->Output(), now_);
    net_->Take(from);
    clients.push_back(std::move(client));
  }
  Counters c = engine_->Stats();
  EXPECT_EQ(c.cookiesSent, 4u);
  EXPECT_EQ(c.handshakesInProgress, 2u);
  EXPECT_EQ(c.handshakesRefused, 2u);
  engine_->Tick(now_ + 9s);
  EXPECT_EQ(engine_->Stats().handshakesInProgress, 2u);
  // One warning says how many were refused.
  std::vector<std::string> warnings;
  for (const auto& [warn, line] : lines_) {
    if (warn) warnings.push_back(line);
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"coaps: 2 new handshakes refused: 2 in progress already (maxHandshakes)"});
  engine_->Tick(now_ + 10s);
  c = engine_->Stats();
  EXPECT_EQ(c.handshakesInProgress, 0u);
  EXPECT_EQ(c.handshakesFailed, 2u);
  // With room again, a refused client's retransmitted ClientHello starts
  // its handshake and completes it.
  const Address from = Loopback(47003);
  now_ += 10s;
  int state = 0;
  auto late = Connect(from, "dev-1", "key-one", &state);
  EXPECT_EQ(state, 1);
}

// ClientHellos without a cookie and datagrams that are not DTLS leave no
// state behind, however many come from however many addresses.
TEST_F(CoapsEngineTest, HellosWithoutCookieAndGarbageLeaveNoState) {
  Start();
  MemoryClient probe(ClientConfig{"dev-1", "key-one"});
  probe.Handshake();
  const std::string hello = probe.Output();
  ASSERT_FALSE(hello.empty());
  const std::string garbage_cases[] = {
      std::string("\x16\xfe\xfd", 3),                          // a cut header
      std::string(40, '\x00'),                                  // no content type
      std::string("\x17\xfe\xfd\x00\x01\x00\x00\x00\x00\x00\x01\x00\x05hello", 18),  // data of no session
      hello.substr(0, hello.size() - 1),                        // a cut ClientHello
      std::string("\x16\xfe\xfd\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x01\x00", 15),  // a hello too short
  };
  for (int i = 0; i < 2000; ++i) {
    const Address from = Loopback(10000 + i);
    engine_->Input(*worker_, from, hello, now_);
    engine_->Input(*worker_, from, garbage_cases[i % std::size(garbage_cases)], now_);
  }
  const Counters c = engine_->Stats();
  EXPECT_EQ(c.cookiesSent, 2000u);
  EXPECT_EQ(c.recordsDropped, 2000u);
  EXPECT_EQ(c.handshakesInProgress, 0u);
  EXPECT_EQ(c.sessionsOpen, 0u);
}

// Records that do not decrypt, sent from a session's address, are dropped
// and leave the session working.
TEST_F(CoapsEngineTest, ForgedRecordsForASessionAreDropped) {
  Start();
  const Address a = Loopback(48001);
  int state = 0;
  auto client = Connect(a, "dev-1", "key-one", &state);
  ASSERT_EQ(state, 1);
  std::string forged("\x17\xfe\xfd\x00\x01\x00\x00\x00\x00\x00\x09\x00\x20", 13);
  forged += std::string(32, 'f');
  engine_->Input(*worker_, a, forged, now_);
  EXPECT_EQ(engine_->Stats().recordsDropped, 1u);
  EXPECT_EQ(engine_->Stats().sessionsOpen, 1u);
  EXPECT_EQ(echo_.count(), 0u);
  EXPECT_EQ(Exchange(*client, a, 1, "x"), "echo x");
}

// A new handshake from the address of a session (a restarted client)
// replaces the session once its ClientHello brings a valid cookie.
TEST_F(CoapsEngineTest, RestartedClientReplacesItsSession) {
  Start();
  const Address a = Loopback(49001);
  int state = 0;
  auto old_client = Connect(a, "dev-1", "key-one", &state);
  ASSERT_EQ(state, 1);
  ASSERT_EQ(Exchange(*old_client, a, 1, "old"), "echo old");
  auto new_client = Connect(a, "dev-1", "key-one", &state);
  ASSERT_EQ(state, 1);
  EXPECT_EQ(Exchange(*new_client, a, 1, "new"), "echo new");
  const Counters c = engine_->Stats();
  EXPECT_EQ(c.handshakesCompleted, 2u);
  EXPECT_EQ(c.closedByPeer, 1u);
  EXPECT_EQ(c.sessionsOpen, 1u);
}

// After Close every datagram is dropped and nothing is sent.
TEST_F(CoapsEngineTest, CloseEndsEverything) {
  Start();
  const Address a = Loopback(50001);
  int state = 0;
  auto client = Connect(a, "dev-1", "key-one", &state);
  ASSERT_EQ(state, 1);
  engine_->Close();
  EXPECT_EQ(engine_->Stats().sessionsOpen, 0u);
  const size_t sent = net_->total();
  EXPECT_FALSE(Exchange(*client, a, 1, "x").has_value());
  MemoryClient other(ClientConfig{"dev-2", "key-two"});
  other.Handshake();
  engine_->Input(*worker_, Loopback(50002), other.Output(), now_);
  EXPECT_EQ(net_->total(), sent);
}

}  // namespace
}  // namespace mycoap::dtls::internal
