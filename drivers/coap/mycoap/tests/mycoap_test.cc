// The listener over real UDP sockets on loopback.
//
// Ordering: with one handler thread, datagrams are handled one after the
// other in the order they arrived, and replies leave in that order. A test
// that must show that a datagram got no reply sends a "sync" request after
// it: the first reply to arrive is then the sync reply.

#include "drivers/coap/mycoap/mycoap.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drivers/coap/mycoap/tests/hex.h"
#include "drivers/coap/mycoap/tests/server.h"

namespace mycoap {
namespace {

using test::Client;
using test::Eventually;
using test::LogFile;
using test::Server;
using test_hex::Hex;
using test_hex::ToHex;

MyCoap::Options OneThread() {
  MyCoap::Options o;
  o.handlerThreads = 1;
  return o;
}

std::string Datagram(uint8_t type, uint16_t id, std::string token, std::vector<std::string> path,
                    std::string payload = "") {
  Message m;
  m.type = type;
  m.code = kPost;
  m.messageId = id;
  m.token = std::move(token);
  for (std::string& segment : path) m.options.push_back({kUriPath, std::move(segment)});
  m.payload = std::move(payload);
  return *Encode(m);
}

// The acknowledgement the data handler sends: 2.05, Content-Format 0, text.
Message TextAck(const Message& request, std::string text) {
  Message ack = AcknowledgementOf(request, kContent);
  ack.options.push_back(UintOption(kContentFormat, kTextPlain));
  ack.payload = std::move(text);
  return ack;
}

// Counts its calls; answers confirmable requests with "<name> <call number>".
class Counting {
 public:
  explicit Counting(std::string name) : name_(std::move(name)) {}
  Handler handler() {
    return [this](const Request& r) -> std::optional<Message> {
      const int n = ++calls_;
      if (r.message.type != kConfirmable) return std::nullopt;
      return TextAck(r.message, name_ + " " + std::to_string(n));
    };
  }
  int calls() const { return calls_.load(); }

 private:
  const std::string name_;
  std::atomic<int> calls_{0};
};

// A mux with "sync" (answers "sync") and the given extra routes.
std::shared_ptr<const ServeMux> MuxWith(std::vector<std::pair<std::string, Handler>> routes) {
  auto mux = std::make_shared<ServeMux>();
  EXPECT_TRUE(mux->Handle("sync", [](const Request& r) { return std::optional<Message>(TextAck(r.message, "sync")); })
                  .ok());
  for (auto& [pattern, handler] : routes) EXPECT_TRUE(mux->Handle(pattern, std::move(handler)).ok());
  return mux;
}

// Sends a sync request and expects its reply to be the next datagram.
void ExpectNothingBeforeSync(const Client& client, int port, uint16_t id) {
  std::optional<std::string> next = client.Exchange(port, Datagram(kConfirmable, id, "s", {"sync"}));
  ASSERT_TRUE(next.has_value());
  auto parsed = Parse(*next);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->payload, "sync") << "a reply came before the sync reply: " << ToHex(*next);
  EXPECT_EQ(parsed->messageId, id);
}

TEST(MyCoapTest, TheDataAcknowledgementOnTheWire) {
  Server server(OneThread(), MuxWith({{"data", [](const Request& r) {
                                         return std::optional<Message>(TextAck(r.message, "ok"));
                                       }}}));
  ASSERT_TRUE(server.listening());
  Client client;
  auto reply = client.Exchange(server.port(), Datagram(kConfirmable, 0x1234, Hex("01 02"), {"data"}, "{}"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(ToHex(*reply), "62 45 12 34 01 02 C0 FF 6F 6B");
}

TEST(MyCoapTest, UnmatchedPathsGet404OnlyWhenConfirmable) {
  struct Case {
    const char* name;
    uint8_t type;
    std::vector<std::string> path;
    std::string reply;  // hex; empty: none
  } const kCases[] = {
      {"confirmable", kConfirmable, {"nope"}, "61 84 0A 01 07"},
      {"confirmable without a path", kConfirmable, {}, "61 84 0A 01 07"},
      {"confirmable to a prefix of a route", kConfirmable, {"syn"}, "61 84 0A 01 07"},
      {"non-confirmable", kNonConfirmable, {"nope"}, ""},
      {"acknowledgement", kAcknowledgement, {"nope"}, ""},
      {"reset", kReset, {"nope"}, ""},
  };
  Server server(OneThread(), MuxWith({}));
  ASSERT_TRUE(server.listening());
  Client client;
  uint16_t sync_id = 0x100;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    client.Send(server.port(), Datagram(c.type, 0x0A01, Hex("07"), c.path, "payload"));
    if (!c.reply.empty()) {
      auto reply = client.Receive();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(ToHex(*reply), c.reply);
    }
    ExpectNothingBeforeSync(client, server.port(), sync_id++);
  }
}

TEST(MyCoapTest, UnparsableDatagramsAreLoggedAndDropped) {
  LogFile log;
  struct Case {
    std::string datagram;
    const char* line;
  } const kCases[] = {
      {Hex("40 01 00"), "Error parsing short packet"},
      {Hex("80 01 00 01"), "Error parsing invalid version"},
      {Hex("49 01 00 01 01 02 03 04 05 06 07 08 09"), "Error parsing invalid token length"},
      {Hex("40 01 00 01 F0"), "Error parsing unexpected extended option marker"},
      {Hex("40 01 00 01 B3 61"), "Error parsing truncated"},
  };
  Server server(OneThread(), MuxWith({}));
  ASSERT_TRUE(server.listening());
  Client client;
  uint16_t sync_id = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    client.Send(server.port(), c.datagram);
    ExpectNothingBeforeSync(client, server.port(), sync_id++);
  }
  std::vector<std::pair<std::string, std::string>> want;
  for (const Case& c : kCases) want.emplace_back("INFO", c.line);
  std::vector<std::pair<std::string, std::string>> parse_lines;
  for (const auto& record : log.Records()) {
    if (record.second.starts_with("Error parsing")) parse_lines.push_back(record);
  }
  EXPECT_EQ(parse_lines, want);
  EXPECT_EQ(server.coap().ParseErrors(), 5u);
}

// A flood of garbage writes a few lines a second, then says how many it
// left out.
TEST(MyCoapTest, ParseErrorLinesAreLimited) {
  LogFile log;
  Server server(OneThread(), MuxWith({}));
  ASSERT_TRUE(server.listening());
  Client client;
  for (int i = 0; i < 200; ++i) client.Send(server.port(), Hex("40 01 00"));
  ExpectNothingBeforeSync(client, server.port(), 1);
  EXPECT_EQ(server.coap().ParseErrors(), 200u);
  int lines = 0;
  for (const auto& record : log.Records()) lines += record.second.starts_with("Error parsing") ? 1 : 0;
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 15);  // 5 a second, and the flood takes well under 3 s
  // The next line after a pause says how many were left out.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  client.Send(server.port(), Hex("40 01 00"));
  ExpectNothingBeforeSync(client, server.port(), 2);
  bool counted = false;
  for (const auto& record : log.Records()) {
    counted |= record.second.find("more \"Error parsing\" lines left out") != std::string::npos;
  }
  EXPECT_TRUE(counted);
}

// A reply past the body limit is never sent: the sender gets 5.00 (kept,
// so that a retransmission is not handled twice) and the log says why.
TEST(MyCoapTest, AReplyPastTheLimitIsAnswered500AndLogged) {
  LogFile log;
  std::atomic<int> calls{0};
  Handler huge = [&](const Request& r) {
    ++calls;
    return std::optional<Message>(TextAck(r.message, std::string(70000, 'x')));
  };
  Server server(OneThread(), MuxWith({{"huge", huge}}));
  ASSERT_TRUE(server.listening());
  Client client;
  const std::string request = Datagram(kConfirmable, 9, "h", {"huge"});
  for (int copy = 0; copy < 2; ++copy) {
    auto reply = client.Exchange(server.port(), request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(ToHex(*reply), "61 A0 00 09 68") << copy;  // ACK 5.00, id 9, token "h"
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(server.coap().RepliesNotSent(), 1u);
  int lines = 0;
  for (const auto& record : log.Records()) {
    lines += record.first == "WARN" && record.second.find("not sent: 70000 bytes are more than coap.maxBodySize (65536)") !=
                                           std::string::npos
                 ? 1
                 : 0;
  }
  EXPECT_EQ(lines, 1);
}

// A critical option no RFC this listener follows defines makes the request
// unknowable: a confirmable one gets 4.02, a non-confirmable one nothing,
// and neither is handled. Registered options it does not use are skipped.
TEST(MyCoapTest, UnknownCriticalOptionsAreRefused) {
  Counting counting("data");
  Server server(OneThread(), MuxWith({{"data", counting.handler()}}));
  ASSERT_TRUE(server.listening());
  Client client;
  Message m;
  m.type = kConfirmable;
  m.code = kPost;
  m.messageId = 1;
  m.token = "t";
  m.options = {{kUriPath, "data"}, {65001, "x"}};
  auto reply = client.Exchange(server.port(), *Encode(m));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ToHex(*reply), "61 82 00 01 74");  // ACK 4.02, id 1, token "t"
  m.type = kNonConfirmable;
  m.messageId = 2;
  client.Send(server.port(), *Encode(m));
  ExpectNothingBeforeSync(client, server.port(), 3);
  EXPECT_EQ(counting.calls(), 0);

  // Uri-Query, Uri-Host, If-Match and an unknown elective option: handled.
  m.type = kConfirmable;
  m.messageId = 4;
  m.options = {{kIfMatch, "e"}, {kUriHost, "h"}, {kUriPath, "data"}, {kUriQuery, "a=1"}, {65000, "x"}};
  reply = client.Exchange(server.port(), *Encode(m));
  ASSERT_TRUE(reply);
  EXPECT_EQ(Parse(*reply)->payload, "data 1");
}

// Block1 over raw datagrams: each block is its own exchange (a copy is
// answered from the cache, never appended twice), a missing block gets
// 4.08, and the handler sees the whole body once.
TEST(MyCoapTest, Block1BodiesAreCollectedInOrder) {
  std::vector<std::string> bodies;
  concurrent::Mutex mu;
  Handler record = [&](const Request& r) {
    concurrent::MutexLock lock(&mu);
    bodies.push_back(r.message.payload);
    return std::optional<Message>(TextAck(r.message, "done"));
  };
  Server server(OneThread(), MuxWith({{"up", record}}));
  ASSERT_TRUE(server.listening());
  Client client;
  auto block = [](uint16_t id, uint32_t num, bool more, std::string payload) {
    Message m;
    m.type = kConfirmable;
    m.code = kPost;
    m.messageId = id;
    m.token = "b";
    m.options = {{kUriPath, "up"}, BlockOption(kBlock1, Block{num, more, 0})};
    m.payload = std::move(payload);
    return *Encode(m);
  };
  auto code_and_block = [](const std::optional<std::string>& datagram) {
    if (!datagram) return std::string("none");
    Message m = *Parse(*datagram);
    const Option* b = FindOption(m, kBlock1);
    std::optional<Block> read = b != nullptr ? ReadBlock(b->value) : std::nullopt;
    return fmt::format("{}.{:02} {}", m.code >> 5, m.code & 0x1f,
                       read ? fmt::format("{}/{}/{}", read->num, read->more ? 1 : 0, read->size()) : "-");
  };
  const std::string a(16, 'a'), b(16, 'b');
  EXPECT_EQ(code_and_block(client.Exchange(server.port(), block(1, 0, true, a))), "2.31 0/1/16");
  // The same block again (a retransmission): the same answer, not appended.
  EXPECT_EQ(code_and_block(client.Exchange(server.port(), block(1, 0, true, a))), "2.31 0/1/16");
  EXPECT_EQ(code_and_block(client.Exchange(server.port(), block(2, 1, true, b))), "2.31 1/1/16");
  EXPECT_EQ(code_and_block(client.Exchange(server.port(), block(3, 2, false, "c"))), "2.05 2/0/16");
  {
    concurrent::MutexLock lock(&mu);
    EXPECT_EQ(bodies, std::vector<std::string>{a + b + "c"});
  }
  // Block 1 never came.
  EXPECT_EQ(code_and_block(client.Exchange(server.port(), block(4, 0, true, a))), "2.31 0/1/16");
  EXPECT_EQ(code_and_block(client.Exchange(server.port(), block(5, 2, false, "c"))), "4.08 -");
  concurrent::MutexLock lock(&mu);
  EXPECT_EQ(bodies.size(), 1u);
}

// A long reply: its first block with the request, the others fetched with
// Block2 requests without calling the handler again.
TEST(MyCoapTest, LongRepliesLeaveInBlock2Blocks) {
  Counting counting("x");
  const std::string text(2500, 'r');
  std::atomic<int> calls{0};
  Handler long_reply = [&](const Request& r) {
    ++calls;
    return std::optional<Message>(TextAck(r.message, text));
  };
  Server server(OneThread(), MuxWith({{"long", long_reply}}));
  ASSERT_TRUE(server.listening());
  Client client;
  std::string got;
  for (uint32_t num = 0;; ++num) {
    Message m;
    m.type = kConfirmable;
    m.code = kPost;
    m.messageId = static_cast<uint16_t>(10 + num);
    m.options = {{kUriPath, "long"}};
    if (num > 0) m.options.push_back(BlockOption(kBlock2, Block{num, false, 6}));
    auto reply = client.Exchange(server.port(), *Encode(m));
    ASSERT_TRUE(reply);
    Message r = *Parse(*reply);
    ASSERT_EQ(r.code, kContent);
    const Option* b2 = FindOption(r, kBlock2);
    ASSERT_NE(b2, nullptr);
    std::optional<Block> block = ReadBlock(b2->value);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->num, num);
    if (num == 0) {
      ASSERT_NE(FindOption(r, kSize2), nullptr);
      EXPECT_EQ(UintValue(FindOption(r, kSize2)->value), 2500u);
    }
    got += r.payload;
    if (!block->more) break;
    ASSERT_LT(num, 5u);
  }
  EXPECT_EQ(got, text);
  EXPECT_EQ(calls.load(), 1);
}

// 1501 bytes are dropped even though their first 1500 would parse; 1500
// bytes are served.
TEST(MyCoapTest, OversizedDatagramIsDroppedAndTheNextServed) {
  Counting counting("count");
  Server server(OneThread(), MuxWith({{"count", counting.handler()}}));
  ASSERT_TRUE(server.listening());
  Client client;
  const std::string head = Datagram(kConfirmable, 1, "t", {"count"}, "x");
  const std::string too_long = head + std::string(1501 - head.size(), 'x');
  const std::string longest = Datagram(kConfirmable, 2, "t", {"count"}, "x") + std::string(1500 - head.size(), 'x');
  ASSERT_EQ(too_long.size(), 1501u);
  ASSERT_EQ(longest.size(), 1500u);

  client.Send(server.port(), too_long);
  auto reply = client.Exchange(server.port(), longest);
  ASSERT_TRUE(reply.has_value());
  auto parsed = Parse(*reply);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->messageId, 2);
  EXPECT_EQ(parsed->payload, "count 1");
  EXPECT_EQ(counting.calls(), 1);
  EXPECT_EQ(server.coap().DroppedOversized(), 1u);
  EXPECT_EQ(server.coap().Received(), 1u);
}

// The same confirmable message again (same sender, same ID) gets the same
// bytes without a second call. Another sender, another ID, or a
// non-confirmable message is handled anew.
TEST(MyCoapTest, RetransmissionIsAcknowledgedAgainButHandledOnce) {
  Counting counting("count");
  Server server(OneThread(), MuxWith({{"count", counting.handler()}}));
  ASSERT_TRUE(server.listening());
  Client client;
  Client other;
  const std::string request = Datagram(kConfirmable, 0x77, "ab", {"count"}, "m");

  auto first = client.Exchange(server.port(), request);
  auto second = client.Exchange(server.port(), request);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(ToHex(*second), ToHex(*first));
  EXPECT_EQ(Parse(*first)->payload, "count 1");
  EXPECT_EQ(counting.calls(), 1);
  EXPECT_EQ(server.coap().DuplicatesAnswered(), 1u);

  auto from_other = other.Exchange(server.port(), request);
  ASSERT_TRUE(from_other.has_value());
  EXPECT_EQ(Parse(*from_other)->payload, "count 2");
  auto next_id = client.Exchange(server.port(), Datagram(kConfirmable, 0x78, "ab", {"count"}, "m"));
  ASSERT_TRUE(next_id.has_value());
  EXPECT_EQ(Parse(*next_id)->payload, "count 3");

  const std::string non = Datagram(kNonConfirmable, 0x79, "ab", {"count"}, "m");
  client.Send(server.port(), non);
  client.Send(server.port(), non);
  ExpectNothingBeforeSync(client, server.port(), 0x7A);
  EXPECT_EQ(counting.calls(), 5);
  EXPECT_EQ(server.coap().DuplicatesAnswered(), 1u);
}

// A copy that arrives while the first is in its handler gets nothing; the
// first's reply is the only one.
TEST(MyCoapTest, DuplicateWhileTheFirstIsHandledGetsNothing) {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  Handler slow = [&](const Request& r) -> std::optional<Message> {
    ++calls;
    entered = true;
    Eventually([&] { return release.load(); });
    return TextAck(r.message, "slow");
  };
  MyCoap::Options options;
  options.handlerThreads = 2;
  Server server(options, MuxWith({{"slow", slow}}));
  ASSERT_TRUE(server.listening());
  Client client;
  const std::string request = Datagram(kConfirmable, 5, "d", {"slow"});

  client.Send(server.port(), request);
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  client.Send(server.port(), request);
  ASSERT_TRUE(Eventually([&] { return server.coap().DuplicatesInProgress() == 1; }));
  release = true;
  auto reply = client.Receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(Parse(*reply)->payload, "slow");
  ExpectNothingBeforeSync(client, server.port(), 6);
  EXPECT_EQ(calls.load(), 1);
}

// A handler that gives no reply (the script failed) or throws leaves no
// exchange behind: the retransmission is handled again.
TEST(MyCoapTest, NoReplyMeansTheRetransmissionIsHandledAgain) {
  struct Case {
    const char* name;
    std::function<std::optional<Message>()> outcome;
  } const kCases[] = {
      {"no reply", [] { return std::optional<Message>(); }},
      {"throws", []() -> std::optional<Message> { throw std::runtime_error("script crashed"); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    Handler failing = [&](const Request&) {
      ++calls;
      return c.outcome();
    };
    Server server(OneThread(), MuxWith({{"fail", failing}}));
    ASSERT_TRUE(server.listening());
    Client client;
    const std::string request = Datagram(kConfirmable, 9, "f", {"fail"});
    client.Send(server.port(), request);
    ExpectNothingBeforeSync(client, server.port(), 10);
    client.Send(server.port(), request);
    ExpectNothingBeforeSync(client, server.port(), 11);
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(server.coap().DuplicatesAnswered(), 0u);
  }
}

TEST(MyCoapTest, ExchangeCacheIsBoundedAndCountsEvictions) {
  struct Case {
    const char* name;
    size_t entries;
    size_t bytes;
    uint64_t evicted;  // after three exchanges
  } const kCases[] = {
      // Each entry: 9 bytes of key (IPv4 sender, port, ID) and 13 of
      // acknowledgement ("count N" with its header).
      {"by entries", 2, 1 << 20, 1},
      {"by bytes", 100, 40, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Counting counting("count");
    MyCoap::Options options = OneThread();
    options.exchangeEntries = c.entries;
    options.exchangeBytes = c.bytes;
    Server server(options, MuxWith({{"count", counting.handler()}}));
    ASSERT_TRUE(server.listening());
    Client client;
    for (uint16_t id : {1, 2, 3}) {
      ASSERT_TRUE(client.Exchange(server.port(), Datagram(kConfirmable, id, "", {"count"})).has_value());
    }
    EXPECT_EQ(server.coap().ExchangesEvicted(), c.evicted);

    // The newest is still known; the oldest was evicted and is handled again.
    auto newest = client.Exchange(server.port(), Datagram(kConfirmable, 3, "", {"count"}));
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(Parse(*newest)->payload, "count 3");
    auto oldest = client.Exchange(server.port(), Datagram(kConfirmable, 1, "", {"count"}));
    ASSERT_TRUE(oldest.has_value());
    EXPECT_EQ(Parse(*oldest)->payload, "count 4");
    EXPECT_EQ(counting.calls(), 4);
  }
}

// One handler thread held by a blocking handler, a queue of 2: of 9 more
// datagrams 2 wait and 7 are dropped, counted and reported; the loop goes on.
// While every handler thread is busy, datagrams wait in the socket's
// receive buffer; when it is full the system drops them, and the listener
// counts and reports what it dropped instead of growing.
TEST(MyCoapTest, AFullReceiveBufferDropsAndCounts) {
  LogFile log;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  Handler block = [&](const Request& r) -> std::optional<Message> {
    entered = true;
    Eventually([&] { return release.load(); });
    return TextAck(r.message, "unblocked");
  };
  Counting counting("count");
  MyCoap::Options options;
  options.handlerThreads = 1;
  options.receiveBuffer = 4096;  // the system's smallest, a few datagrams
  Server server(options, MuxWith({{"block", block}, {"count", counting.handler()}}));
  ASSERT_TRUE(server.listening());
  Client client;

  client.Send(server.port(), Datagram(kConfirmable, 1, "", {"block"}));
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  constexpr int kFlood = 200;
  const std::string pad(1000, 'p');
  for (uint16_t id = 2; id < 2 + kFlood; ++id) {
    client.Send(server.port(), Datagram(kNonConfirmable, id, "", {"count"}, pad));
  }
  release = true;
  auto reply = client.Receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(Parse(*reply)->payload, "unblocked");
  ExpectNothingBeforeSync(client, server.port(), 9999);
  // What was not dropped was handled; the system's count says the rest.
  const uint64_t dropped = server.coap().DroppedFull();
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(static_cast<uint64_t>(counting.calls()) + dropped, static_cast<uint64_t>(kFlood));

  // Every drop is reported, the first at once, the rest within a second or
  // when the threads end.
  ASSERT_TRUE(server.Stop().Is(ErrListenerClosed()));
  uint64_t reported = 0;
  for (const auto& [level, msg] : log.Records()) {
    if (msg.find("receive buffer full") == std::string::npos) continue;
    EXPECT_EQ(level, "WARN");
    const size_t at = msg.find("), ");
    ASSERT_NE(at, std::string::npos) << msg;
    reported += std::stoull(msg.substr(at + 3));
  }
  EXPECT_EQ(reported, dropped);
}

TEST(MyCoapTest, SetMuxSwapsRoutesWhileServing) {
  auto answering = [](std::string text) {
    return [text](const Request& r) { return std::optional<Message>(TextAck(r.message, text)); };
  };
  Server server(OneThread(), MuxWith({{"a", answering("A")}}));
  ASSERT_TRUE(server.listening());
  const int port = server.port();
  Client client;
  uint16_t id = 1;
  auto ask = [&](const char* path) {
    auto reply = client.Exchange(port, Datagram(kConfirmable, id++, "", {path}));
    if (!reply.has_value()) return std::string("<nothing>");
    auto parsed = Parse(*reply);
    return parsed->code == kNotFound ? std::string("4.04") : parsed->payload;
  };

  EXPECT_EQ(ask("a"), "A");
  EXPECT_EQ(ask("b"), "4.04");
  server.coap().SetMux(MuxWith({{"b", answering("B")}}));
  EXPECT_EQ(ask("a"), "4.04");
  EXPECT_EQ(ask("b"), "B");
  server.coap().SetMux(nullptr);
  EXPECT_EQ(ask("b"), "4.04");
  EXPECT_EQ(server.port(), port);
}

TEST(MyCoapTest, TheHandlerSeesTheSender) {
  Handler who = [](const Request& r) { return std::optional<Message>(TextAck(r.message, r.from.String())); };
  Server server(OneThread(), MuxWith({{"who", who}}));
  ASSERT_TRUE(server.listening());
  Client client;
  auto reply = client.Exchange(server.port(), Datagram(kConfirmable, 1, "", {"who"}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(Parse(*reply)->payload, client.LocalText());
}

// Stands in for a broker whose acknowledgements complete the handlers'
// work: a handler leaves its reply here, Acknowledge makes the descriptor
// readable, and Serve (run by whichever receiving thread saw it) sends the
// replies left so far.
class FakeCompletions final : public mq::CompletionSource {
 public:
  FakeCompletions() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~FakeCompletions() override { ::close(fd_); }

  void Leave(std::function<void()> reply) {
    concurrent::MutexLock l(&mu_);
    replies_.push_back(std::move(reply));
  }
  void Acknowledge() {
    const uint64_t one = 1;
    EXPECT_EQ(::write(fd_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }
  int Servers() const { return servers_.load(); }
  int Served() const { return served_.load(); }

  Socket Current() const override { return {fd_, 1}; }
  void Serving(bool serving) override { servers_ += serving ? 1 : -1; }
  void Serve() override {
    uint64_t count = 0;
    if (::read(fd_, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return;
    std::deque<std::function<void()>> replies;
    {
      concurrent::MutexLock l(&mu_);
      replies.swap(replies_);
    }
    for (auto& reply : replies) reply();
    ++served_;
  }

 private:
  const int fd_;
  std::atomic<int> servers_{0};
  std::atomic<int> served_{0};
  concurrent::Mutex mu_;
  std::deque<std::function<void()>> replies_ ABSL_GUARDED_BY(mu_);
};

// With a completion source the receiving threads wait on its descriptor
// beside the socket: a reply that waits for an acknowledgement leaves when
// the acknowledgement is read, from a receiving thread, while other
// requests are still answered at once. Close ends the threads, which stop
// serving.
TEST(MyCoapTest, ReceivingThreadsServeTheCompletionSource) {
  FakeCompletions completions;
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->HandleAsync("acked", [&](const Request& r, Responder respond) {
                   completions.Leave([respond, ack = TextAck(r.message, "acked")] { respond(ack); });
                 }).ok());
  ASSERT_TRUE(mux->Handle("sync", [](const Request& r) { return std::optional<Message>(TextAck(r.message, "sync")); })
                  .ok());
  MyCoap::Options options;
  options.handlerThreads = 2;
  options.completions = &completions;
  Server server(options, mux);
  ASSERT_TRUE(server.listening());
  ASSERT_TRUE(Eventually([&] { return completions.Servers() == 2; }));
  Client client;

  client.Send(server.port(), Datagram(kConfirmable, 1, "a", {"acked"}));
  ExpectNothingBeforeSync(client, server.port(), 2);
  EXPECT_EQ(completions.Served(), 0);
  completions.Acknowledge();
  auto reply = client.Receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(Parse(*reply)->payload, "acked");
  EXPECT_EQ(Parse(*reply)->messageId, 1);
  EXPECT_EQ(completions.Served(), 1);

  errors::Error ended = server.Stop();
  EXPECT_TRUE(ended.Is(ErrListenerClosed())) << ended.message();
  EXPECT_EQ(completions.Servers(), 0);
}

TEST(MyCoapTest, CloseEndsServingAndFreesThePort) {
  MyCoap idle;
  EXPECT_TRUE(idle.Close().ok());  // nothing open

  Server first(OneThread(), MuxWith({}));
  ASSERT_TRUE(first.listening());
  const int port = first.port();
  errors::Error ended = first.Stop();
  EXPECT_TRUE(ended.Is(ErrListenerClosed())) << ended.message();
  EXPECT_EQ(first.coap().Port(), 0);
  EXPECT_TRUE(first.coap().Close().ok());  // again: nothing open

  Server second(OneThread(), MuxWith({}), "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(second.listening());
  EXPECT_EQ(second.port(), port);
  Client client;
  ExpectNothingBeforeSync(client, port, 1);
}

TEST(MyCoapTest, CloseFromSeveralThreadsAtOnce) {
  Server server(OneThread(), MuxWith({}));
  ASSERT_TRUE(server.listening());
  std::vector<std::thread> closers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    closers.emplace_back([&] {
      if (server.coap().Close().ok()) ++ok;
    });
  }
  for (std::thread& t : closers) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(server.coap().Port(), 0);
  EXPECT_TRUE(server.Stop().Is(ErrListenerClosed()));
}

// A second listener on a port in use fails at once; the first serves on.
// So does a second ListenAndServer of the same MyCoap.
TEST(MyCoapTest, PortInUseFailsAndTheFirstServesOn) {
  Server first(OneThread(), MuxWith({}));
  ASSERT_TRUE(first.listening());
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());

  MyCoap second(OneThread());
  errors::Error err = second.ListenAndServer("udp", taken, nullptr);
  EXPECT_EQ(err.message(), "listen udp " + taken + ": bind: Address already in use");
  err = first.coap().ListenAndServer("udp", "127.0.0.1:0", nullptr);
  EXPECT_EQ(err.message(), "listen udp 127.0.0.1:0: this listener is serving already");

  Client client;
  ExpectNothingBeforeSync(client, first.port(), 1);
}

TEST(MyCoapTest, ListeningFailuresReturnAtOnce) {
  struct Case {
    const char* network;
    const char* address;
    MyCoap::Options options;
    const char* error;
  } const kCases[] = {
      {"tcp", "127.0.0.1:0", {}, "listen tcp 127.0.0.1:0: unknown network tcp"},
      {"udp", "127.0.0.1", {}, "listen udp 127.0.0.1: missing port in address"},
      {"udp", "127.0.0.1:0", {.handlerThreads = 0}, "coap: handler threads must be at least 1, not 0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    MyCoap coap(c.options);
    EXPECT_EQ(coap.ListenAndServer(c.network, c.address, nullptr).message(), c.error);
    EXPECT_EQ(coap.Port(), 0);
  }
}

TEST(MyCoapTest, ServesIPv6Loopback) {
  Client probe(AF_INET6);
  if (!probe.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  Server server(OneThread(), MuxWith({}), "[::1]:0");
  ASSERT_TRUE(server.listening());
  ExpectNothingBeforeSync(probe, server.port(), 1);
}

// Several clients at once, with the routes swapped meanwhile: every request
// is answered, by one mux or the other. Mostly for ThreadSanitizer.
TEST(MyCoapTest, ConcurrentClientsAndMuxSwaps) {
  auto answering = [](std::string text) {
    return [text](const Request& r) { return std::optional<Message>(TextAck(r.message, text)); };
  };
  std::shared_ptr<const ServeMux> one = MuxWith({{"x", answering("one")}});
  std::shared_ptr<const ServeMux> two = MuxWith({{"x", answering("two")}});
  MyCoap::Options options;
  options.handlerThreads = 4;
  Server server(options, one);
  ASSERT_TRUE(server.listening());

  constexpr int kClients = 4;
  constexpr int kEach = 100;
  std::atomic<int> answered{0};
  std::atomic<bool> stop_swapping{false};
  std::thread swapper([&] {
    for (int i = 0; !stop_swapping.load(); ++i) {
      server.coap().SetMux(i % 2 == 0 ? two : one);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      Client client;
      for (int i = 0; i < kEach; ++i) {
        auto reply = client.Exchange(server.port(), Datagram(kConfirmable, static_cast<uint16_t>(i), "", {"x"}));
        if (!reply.has_value()) continue;
        auto parsed = Parse(*reply);
        if (parsed.ok() && parsed->messageId == i && (parsed->payload == "one" || parsed->payload == "two")) {
          ++answered;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  stop_swapping = true;
  swapper.join();
  EXPECT_EQ(answered.load(), kClients * kEach);
  EXPECT_TRUE(server.Stop().Is(ErrListenerClosed()));
}

}  // namespace
}  // namespace mycoap
