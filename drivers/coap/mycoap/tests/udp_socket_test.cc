/*
 * Exercises address resolution and the UDP socket built on it. Resolution is checked as a table,
 * with the resulting targets rendered as text and compared whole, order included. The socket tests
 * bind to loopback on a port the kernel picks and mostly send to the socket's own address, so no
 * second peer is needed. Receiving goes through a ReceiveBatch, whose entries are read only after
 * Receive has reported datagrams.
 */
#include "drivers/coap/mycoap/internal/udp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"

namespace mycoap::internal {
namespace {

using namespace std::chrono_literals;

std::string Describe(const std::vector<ListenTarget>& targets) {
  std::string out;
  for (const ListenTarget& t : targets) {
    if (!out.empty()) out += " ";
    out += t.address.String() + (t.dualStack ? "(dual)" : "");
  }
  return out;
}

// Resolution alone binds nothing, so the wildcard forms are safe to check.
TEST(ResolveListenTest, Cases) {
  // An empty `targets` in a failing row means that any error text will do. The rows pin both sides
  // of the port limit, 65535 and 65536, and show that ":5683" on "udp" yields two targets while a
  // spelled-out "[::]" yields one.
  struct Case {
    const char* network;
    const char* address;
    const char* targets;  // or the error
    bool ok;
  } const kCases[] = {
      {"udp", ":5683", "[::]:5683(dual) 0.0.0.0:5683", true},
      {"udp4", ":5683", "0.0.0.0:5683", true},
      {"udp6", ":5683", "[::]:5683", true},
      {"udp", "127.0.0.1:0", "127.0.0.1:0", true},
      {"udp", "[::1]:5683", "[::1]:5683", true},
      {"udp", "[::]:7", "[::]:7(dual)", true},
      {"udp6", "[::]:7", "[::]:7", true},
      {"udp", "0.0.0.0:65535", "0.0.0.0:65535", true},
      {"udp", ":domain", "[::]:53(dual) 0.0.0.0:53", true},  // a service name, where /etc/services has it
      {"tcp", ":5683", "unknown network tcp", false},
      {"udp", "5683", "missing port in address", false},
      {"udp", "127.0.0.1:", "missing port in address", false},
      {"udp", "::1:5683", "too many colons in address", false},
      {"udp", "[::1", "missing ']' in address", false},
      {"udp", "[::1]", "missing port in address", false},
      {"udp", "[::1]x5683", "unexpected text after ']' in address", false},
      {"udp", ":65536", "invalid port 65536", false},
      {"udp4", "[::1]:5683", "", false},  // an IPv6 address is no IPv4 address
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.network << " " << c.address);
    errors::Result<std::vector<ListenTarget>> got = ResolveListen(c.network, c.address);
    if (std::string_view(c.address) == ":domain" && !got.ok()) continue;  // no services database here
    // Stops at a mismatch, so the branches below can use the value or the error according to
    // `c.ok`.
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? Describe(*got) : got.error().message());
    if (c.ok) {
      EXPECT_EQ(Describe(*got), c.targets);
    } else if (*c.targets != '\0') {
      EXPECT_EQ(got.error().message(), c.targets);
    }
  }
}

TEST(UdpSocketTest, BindErrorsNameTheAddress) {
  auto first = UdpSocket::Listen("udp", "127.0.0.1:0");
  ASSERT_TRUE(first.ok()) << first.error().message();
  // `first` stays open to the end of the test, so a second bind to its port has to collide.
  const std::string taken = "127.0.0.1:" + std::to_string((*first)->Local().Port());
  auto second = UdpSocket::Listen("udp", taken);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "listen udp " + taken + ": bind: Address already in use");
  auto unknown = UdpSocket::Listen("tcp", ":1");
  ASSERT_FALSE(unknown.ok());
  // The message has no "bind:" part, since the network name is refused before a bind is tried.
  EXPECT_EQ(unknown.error().message(), "listen tcp :1: unknown network tcp");
}

// Several threads receive from one socket at once, each datagram reaching
// one of them; a Shutdown from another thread ends every receive at once,
// and a closed socket refuses to send.
TEST(UdpSocketTest, ThreadsShareReceivesAndShutdownEndsThem) {
  // The receive bound is far longer than the test should take, so threads leaving promptly must
  // have been woken by Shutdown.
  auto opened = UdpSocket::Listen("udp", "127.0.0.1:0", UdpSocket::Options{0, std::chrono::milliseconds(60'000)});
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  UdpSocket& socket = **opened;
  std::atomic<int> received{0};
  std::atomic<int> closed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      // Each thread fills a batch of its own; only the socket and the counters are shared.
      ReceiveBatch batch(4);
      for (;;) {
        UdpSocket::Received r = socket.Receive(batch);
        if (r.event == UdpSocket::Event::kClosed) {
          ++closed;
          return;
        }
        // Any other event just leads back to Receive, and the batch is not read.
        if (r.event != UdpSocket::Event::kDatagrams) continue;
        for (size_t i = 0; i < batch.size(); ++i) {
          EXPECT_EQ(batch.bytes(i), "to myself");
          EXPECT_EQ(batch.from(i), socket.Local());
          EXPECT_FALSE(batch.oversized(i));
          ++received;
        }
      }
    });
  }
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(socket.Send(socket.Local(), "to myself").ok());
  EXPECT_TRUE(testing_support::Eventually([&] { return received.load() >= 50; }));
  // The wait accepts 50 or more; this exact check catches a datagram handed to two threads.
  EXPECT_EQ(received.load(), 50);

  const auto began = std::chrono::steady_clock::now();
  socket.Shutdown();
  // The threads use the socket and counters by reference, so they are joined before the results
  // are read and the socket is closed.
  for (std::thread& t : threads) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);  // not the 60 s receive bound
  EXPECT_EQ(closed.load(), 3);
  EXPECT_FALSE(socket.Send(socket.Local(), "x").ok());
  EXPECT_TRUE(socket.Close().ok());
  EXPECT_TRUE(socket.Close().ok());  // idempotent
}

// A datagram longer than the largest one taken is reported as oversized.
TEST(UdpSocketTest, OversizedDatagramsAreMarked) {
  auto opened = UdpSocket::Listen("udp", "127.0.0.1:0");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  UdpSocket& socket = **opened;
  // One byte over the limit, then exactly at it, which tests both sides of the boundary. The
  // checks below rely on this order of arrival.
  ASSERT_TRUE(socket.Send(socket.Local(), std::string(kMaxDatagram + 1, 'x')).ok());
  ASSERT_TRUE(socket.Send(socket.Local(), std::string(kMaxDatagram, 'y')).ok());
  ReceiveBatch batch(2);
  size_t seen = 0;
  bool first_oversized = false, second_whole = false;
  // The two datagrams may come in one batch or in two, so `seen` counts across calls.
  while (seen < 2) {
    ASSERT_EQ(socket.Receive(batch).event, UdpSocket::Event::kDatagrams);
    for (size_t i = 0; i < batch.size(); ++i, ++seen) {
      if (seen == 0) first_oversized = batch.oversized(i);
      if (seen == 1) second_whole = !batch.oversized(i) && batch.bytes(i).size() == kMaxDatagram;
    }
  }
  EXPECT_TRUE(first_oversized);
  EXPECT_TRUE(second_whole);
}

}  // namespace
}  // namespace mycoap::internal
