// The listener with its secure endpoint (coaps) over real sockets on
// loopback: OpenSSL DTLS clients beside plain UDP senders.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drivers/coap/mycoap/dtls/tests/dtls_client.h"
#include "drivers/coap/mycoap/mycoap.h"
#include "drivers/coap/mycoap/tests/server.h"

namespace mycoap {
namespace {

using dtls::test::ClientConfig;
using dtls::test::UdpClient;
using test::Eventually;
using test::Server;

// The server's key store is loaded with this pair and the DTLS clients offer it. Expected payloads
// below spell "sensor-7" out, so a new identity must be changed there too.
constexpr char kIdentity[] = "sensor-7";
constexpr char kKey[] = "secret-7";

// A refused Replace is recorded as a test failure, yet the store is still returned, so the caller
// runs on with it.
std::shared_ptr<dtls::KeyStore> Keys(std::map<std::string, std::string> keys) {
  auto store = std::make_shared<dtls::KeyStore>();
  EXPECT_TRUE(store->Replace(std::move(keys)).ok());
  return store;
}

// Port 0 lets the kernel choose the secure port, so tests read it back through SecurePort. With
// `plain` false only the DTLS endpoint is left on.
MyCoap::Options SecureOptions(std::shared_ptr<const dtls::KeyStore> keys, bool plain = true) {
  MyCoap::Options o;
  o.handlerThreads = 1;
  o.plainUdp = plain;
  dtls::Options secure;
  secure.address = "127.0.0.1:0";
  secure.threads = 1;
  o.dtls = secure;
  o.keys = std::move(keys);
  return o;
}

// The token derives from the ID (ID 7 gives "t7"), so two calls with the same arguments encode to
// the same bytes, which is how the tests make a retransmission. The path goes into a single
// Uri-Path option and therefore has to be one segment.
Message Post(uint8_t type, uint16_t id, const std::string& path, std::string payload = "") {
  Message m;
  m.type = type;
  m.code = kPost;
  m.messageId = id;
  m.token = fmt::format("t{}", id);
  m.options.push_back({kUriPath, path});
  m.payload = std::move(payload);
  return m;
}

std::string Bytes(const Message& m) { return *Encode(m); }

// Answers every request with "<call number> <identity or 'plain'> <body>".
class Recorder {
 public:
  // The returned handler holds `this`, so the Recorder must outlive the server that calls it. The
  // tests declare the recorder first, which makes it the last of the two to be destroyed.
  Handler handler() {
    return [this](const Request& r) -> std::optional<Message> {
      // The number in the payload tells a handled request from a replayed reply: a second run
      // would say 2, a repeated answer still says 1.
      const int n = ++calls_;
      Message ack = AcknowledgementOf(r.message, kContent);
      ack.payload = fmt::format("{} {} {}", n, r.identity.empty() ? "plain" : r.identity, r.message.payload);
      return ack;
    };
  }
  int calls() const { return calls_.load(); }

 private:
  // Atomic because handlers run on the listener's threads while the test thread reads the count.
  std::atomic<int> calls_{0};
};

// The payload of the reply in `datagram`, or "(none)".
std::string PayloadOf(const std::optional<std::string>& datagram) {
  // A missing or malformed reply becomes text, so a comparison fails with a readable value instead
  // of dereferencing nothing.
  if (!datagram) return "(none)";
  errors::Result<Message> m = Parse(*datagram);
  return m.ok() ? m->payload : "(unparsable)";
}

// A plain UDP socket on 127.0.0.1 that may share its port with a DTLS
// client (SO_REUSEPORT), connected to one server port.
class PlainSocket {
 public:
  // Port 0 takes one the kernel picks. SO_REUSEPORT has to be set before bind, since sharing is
  // decided when a socket binds.
  explicit PlainSocket(int local_port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(static_cast<uint16_t>(local_port));
    // If socket() failed, bind on -1 fails as well, so ok() covers both steps.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  ~PlainSocket() { ::close(fd_); }
  bool ok() const { return ok_; }
  int LocalPort() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
  }
  // Fixing the peer lets Exchange use send without an address, and the kernel then hands this
  // socket only datagrams from that server port. Replies from the secure port cannot be read here
  // even when the local port is shared.
  bool Connect(int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  // Returns the first datagram waiting, without matching it to the request, so a reply left unread
  // would be taken for the next one. A failed send, a timeout and a failed recv each give nullopt;
  // an empty datagram gives an empty string.
  std::optional<std::string> Exchange(std::string_view bytes, std::chrono::milliseconds bound = test::kBound) {
    if (::send(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
    std::string buffer(65536, '\0');
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A UDP port nothing holds right now.
int FreePort() {
  // The probe closes as the function returns, which releases the port for the caller. Nothing
  // reserves it from then on.
  PlainSocket probe;
  return probe.LocalPort();
}

// Whether this process can bind 127.0.0.1:port (UDP): nothing holds it.
bool PortFree(int port) {
  // SO_REUSEPORT is left unset on purpose of the check: without it the bind fails even if the
  // holder did set it. The socket is closed again before returning, so asking does not itself
  // occupy the port.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(static_cast<uint16_t>(port));
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  ::close(fd);
  return bound;
}

TEST(MyCoapSecureTest, DecryptedRequestsTakeTheMessagePathWithTheirIdentity) {
  Recorder recorder;
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->Handle("who", recorder.handler()).ok());
  ASSERT_TRUE(mux->Handle("long", [](const Request& r) -> std::optional<Message> {
                   Message ack = AcknowledgementOf(r.message, kContent);
                   ack.payload = std::string(2500, 'x') + r.identity;
                   return ack;
                 }).ok());
  Server server(SecureOptions(Keys({{kIdentity, kKey}})), mux);
  ASSERT_TRUE(server.listening());
  const int secure_port = server.coap().SecurePort();
  ASSERT_NE(secure_port, 0);
  ASSERT_NE(secure_port, server.port());

  UdpClient client(secure_port, ClientConfig{kIdentity, kKey});
  ASSERT_TRUE(client.Handshake());
  ASSERT_TRUE(client.Send(Bytes(Post(kConfirmable, 1, "who", "a"))));
  EXPECT_EQ(PayloadOf(client.Receive()), "1 sensor-7 a");
  // A retransmission is answered from the exchange, through the session.
  ASSERT_TRUE(client.Send(Bytes(Post(kConfirmable, 1, "who", "a"))));
  // The repeat has the same ID, token and body. The payload still starts with 1, and the two
  // counters below confirm that the handler was not run again.
  EXPECT_EQ(PayloadOf(client.Receive()), "1 sensor-7 a");
  EXPECT_EQ(recorder.calls(), 1);
  EXPECT_EQ(server.coap().DuplicatesAnswered(), 1u);

  // A long reply leaves in Block2 blocks; the later ones come from the
  // kept reply.
  ASSERT_TRUE(client.Send(Bytes(Post(kConfirmable, 2, "long"))));
  std::optional<std::string> first = client.Receive();
  ASSERT_TRUE(first.has_value());
  errors::Result<Message> block0 = Parse(*first);
  ASSERT_TRUE(block0.ok());
  // The whole reply is 2500 bytes plus the 8 of "sensor-7", 2508 in all. In blocks of 1024 that
  // makes 1024, 1024 and 460.
  EXPECT_EQ(block0->payload, std::string(1024, 'x'));
  Message next = Post(kConfirmable, 3, "long");
  // Block number 2 with size exponent 6 (2^(6+4) = 1024 bytes) starts at offset 2048. What remains
  // is 452 fill bytes and the identity, which shows that the tail comes from this session's reply.
  next.options.push_back(BlockOption(kBlock2, Block{2, false, 6}));
  ASSERT_TRUE(client.Send(Bytes(next)));
  EXPECT_EQ(PayloadOf(client.Receive()), std::string(2500 - 2048, 'x') + kIdentity);

  // A path without a route gets 4.04 back through the session.
  ASSERT_TRUE(client.Send(Bytes(Post(kConfirmable, 4, "nowhere"))));
  std::optional<std::string> not_found = client.Receive();
  ASSERT_TRUE(not_found.has_value());
  EXPECT_EQ(Parse(*not_found)->code, kNotFound);

  // The plain socket serves beside it, without an identity.
  test::Client plain;
  // Message ID 1 was already used in the session, but from another sender it is a new request, so
  // the call count moves to 2.
  EXPECT_EQ(PayloadOf(plain.Exchange(server.port(), Bytes(Post(kConfirmable, 1, "who", "b")))), "2 plain b");
  // Five requests have gone through the session by now, the retransmission included; the check is
  // only a lower bound.
  EXPECT_GE(server.coap().SecureStats()->delivered, 4u);
}

// One sender, one address and port, talking plain and secure: neither
// side's exchanges, bodies or kept replies ever serve the other.
TEST(MyCoapSecureTest, PlainSenderNeverMeetsTheSecureExchangesOfItsAddress) {
  Recorder recorder;
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->Handle("who", recorder.handler()).ok());
  ASSERT_TRUE(mux->Handle("long", [](const Request& r) -> std::optional<Message> {
                   Message ack = AcknowledgementOf(r.message, kContent);
                   // The fill letter records which side a reply was made for, so a mix-up would
                   // show in the payload.
                   ack.payload = std::string(2000, r.identity.empty() ? 'p' : 's');
                   return ack;
                 }).ok());
  Server server(SecureOptions(Keys({{kIdentity, kKey}, {"other", "other-key"}})), mux);
  ASSERT_TRUE(server.listening());

  // The plain socket binds first because the kernel picks its port; the DTLS client is then told
  // to use the same one.
  PlainSocket plain;
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(plain.Connect(server.port()));
  ClientConfig config{kIdentity, kKey};
  config.localPort = plain.LocalPort();
  UdpClient secure(server.coap().SecurePort(), config);
  ASSERT_TRUE(secure.ok());
  ASSERT_TRUE(secure.Handshake());

  // The same message ID from the same address and port: handled on each side.
  ASSERT_TRUE(secure.Send(Bytes(Post(kConfirmable, 7, "who", "s"))));
  EXPECT_EQ(PayloadOf(secure.Receive()), "1 sensor-7 s");
  // Were exchanges keyed by address and message ID alone, this would come back as the stored "1
  // sensor-7 s".
  EXPECT_EQ(PayloadOf(plain.Exchange(Bytes(Post(kConfirmable, 7, "who", "p")))), "2 plain p");
  EXPECT_EQ(recorder.calls(), 2);

  // A body begun in the session is not continued over plain UDP.
  Message block0 = Post(kConfirmable, 8, "who", std::string(16, 'a'));
  // Size exponent 0 means 16-byte blocks, so the 16 letters fill block 0 exactly, and the more
  // flag announces another.
  block0.options.push_back(BlockOption(kBlock1, Block{0, true, 0}));
  ASSERT_TRUE(secure.Send(Bytes(block0)));
  std::optional<std::string> cont = secure.Receive();
  ASSERT_TRUE(cont.has_value());
  EXPECT_EQ(Parse(*cont)->code, kContinue);
  Message block1 = Post(kConfirmable, 9, "who", "z");
  // Block 1 is the last one and would complete the body if the sides shared it. The handler would
  // then run a third time; instead the plain side is told that its body is incomplete.
  block1.options.push_back(BlockOption(kBlock1, Block{1, false, 0}));
  std::optional<std::string> plain_block = plain.Exchange(Bytes(block1));
  ASSERT_TRUE(plain_block.has_value());
  EXPECT_EQ(Parse(*plain_block)->code, kRequestEntityIncomplete);
  EXPECT_EQ(recorder.calls(), 2);

  // A reply kept for its later blocks goes only to the side that asked.
  ASSERT_TRUE(secure.Send(Bytes(Post(kConfirmable, 10, "long"))));
  ASSERT_TRUE(secure.Receive().has_value());
  Message later = Post(kConfirmable, 11, "long");
  later.options.push_back(BlockOption(kBlock2, Block{1, false, 6}));
  // The plain side asks first, with the bytes the session sends next. Its refusal must leave the
  // kept reply in place, as the session still gets block 1, the 2000 - 1024 = 976 remaining bytes.
  std::optional<std::string> plain_later = plain.Exchange(Bytes(later));
  ASSERT_TRUE(plain_later.has_value());
  EXPECT_EQ(Parse(*plain_later)->code, kRequestEntityIncomplete);
  ASSERT_TRUE(secure.Send(Bytes(later)));
  EXPECT_EQ(PayloadOf(secure.Receive()), std::string(2000 - 1024, 's'));
}

// A later session from the same address and port with another identity
// is not answered from the first one's exchanges.
TEST(MyCoapSecureTest, AnotherIdentityFromTheSameAddressIsHandledAfresh) {
  Recorder recorder;
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->Handle("who", recorder.handler()).ok());
  Server server(SecureOptions(Keys({{kIdentity, kKey}, {"other", "other-key"}})), mux);
  ASSERT_TRUE(server.listening());
  // Both clients need one known local port, so it is chosen before either exists.
  const int local_port = FreePort();
  {
    // The enclosing scope ends the first client before the second one binds the same port.
    ClientConfig config{kIdentity, kKey};
    config.localPort = local_port;
    UdpClient first(server.coap().SecurePort(), config);
    ASSERT_TRUE(first.Handshake());
    ASSERT_TRUE(first.Send(Bytes(Post(kConfirmable, 5, "who", "x"))));
    EXPECT_EQ(PayloadOf(first.Receive()), "1 sensor-7 x");
  }
  ClientConfig config{"other", "other-key"};
  config.localPort = local_port;
  UdpClient second(server.coap().SecurePort(), config);
  ASSERT_TRUE(second.Handshake());
  ASSERT_TRUE(second.Send(Bytes(Post(kConfirmable, 5, "who", "x"))));
  // ID, token and body equal those of the first session. Only the identity differs, and the count
  // of 2 shows a fresh call.
  EXPECT_EQ(PayloadOf(second.Receive()), "2 other x");
}

// Drives MyCoap directly because the Server helper waits for a nonzero plain Port, which stays 0
// when plain UDP is off.
TEST(MyCoapSecureTest, PlainUdpOffLeavesNothingOnThePlainPort) {
  Recorder recorder;
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->Handle("who", recorder.handler()).ok());
  const int plain_port = FreePort();
  MyCoap coap(SecureOptions(Keys({{kIdentity, kKey}}), /*plain=*/false));
  // A concrete port rather than 0, so that PortFree can check that it was left unbound.
  ASSERT_TRUE(coap.Listen("udp", fmt::format("127.0.0.1:{}", plain_port)).ok());
  errors::Error ended;
  // `ended` is written on this thread without a lock, so it may be read only after the join.
  std::thread serving([&] { ended = coap.Serve(mux); });
  EXPECT_EQ(coap.Port(), 0);
  EXPECT_TRUE(PortFree(plain_port));
  const int secure_port = coap.SecurePort();
  ASSERT_NE(secure_port, 0);

  UdpClient client(secure_port, ClientConfig{kIdentity, kKey});
  ASSERT_TRUE(client.Handshake());
  ASSERT_TRUE(client.Send(Bytes(Post(kConfirmable, 1, "who", "only"))));
  EXPECT_EQ(PayloadOf(client.Receive()), "1 sensor-7 only");

  ASSERT_TRUE(coap.Close().ok());
  EXPECT_EQ(coap.SecurePort(), 0);
  EXPECT_TRUE(PortFree(secure_port));
  // Close returns once Serve has let go: the listener listens again at once.
  EXPECT_TRUE(coap.Listen("udp", "127.0.0.1:0").ok());
  serving.join();
  EXPECT_TRUE(ended.Is(ErrListenerClosed())) << ended.message();
  // Closes the endpoint that the second Listen opened.
  EXPECT_TRUE(coap.Close().ok());
}

TEST(MyCoapSecureTest, CloseClosesBothEndpoints) {
  auto mux = std::make_shared<ServeMux>();
  Server server(SecureOptions(Keys({{kIdentity, kKey}})), mux);
  ASSERT_TRUE(server.listening());
  // Both ports are saved now because they read 0 once the listener has stopped.
  const int plain_port = server.port();
  const int secure_port = server.coap().SecurePort();
  UdpClient client(secure_port, ClientConfig{kIdentity, kKey});
  ASSERT_TRUE(client.Handshake());
  // The client can finish its handshake before the server's count is updated, hence the bounded
  // wait. It makes sure that Stop meets an open session.
  ASSERT_TRUE(Eventually([&] { return server.coap().SecureStats()->sessionsOpen == 1; }));
  EXPECT_TRUE(server.Stop().Is(ErrListenerClosed()));
  EXPECT_EQ(server.coap().Port(), 0);
  EXPECT_EQ(server.coap().SecurePort(), 0);
  EXPECT_FALSE(server.coap().SecureStats().has_value());
  EXPECT_TRUE(PortFree(plain_port));
  EXPECT_TRUE(PortFree(secure_port));
}

TEST(MyCoapSecureTest, ListenFailsWhenTheSecureEndpointCannotBind) {
  PlainSocket taken;
  ASSERT_TRUE(taken.ok());
  MyCoap::Options options = SecureOptions(Keys({}));
  // Points the secure endpoint at the port `taken` holds for the whole test, while the plain port
  // stays free. The failure can then only come from the secure side.
  options.dtls->address = fmt::format("127.0.0.1:{}", taken.LocalPort());
  const int plain_port = FreePort();
  MyCoap coap(options);
  errors::Error err = coap.Listen("udp", fmt::format("127.0.0.1:{}", plain_port));
  // rfind with position 0 tests for a prefix, leaving the system's error text open. The address
  // expected is the secure one, not the one passed to Listen.
  EXPECT_EQ(err.message().rfind(fmt::format("listen udp 127.0.0.1:{}: bind: ", taken.LocalPort()), 0), 0u) << err.message();
  EXPECT_EQ(coap.Port(), 0);
  // A failure of one endpoint must not leave the other bound.
  EXPECT_TRUE(PortFree(plain_port));
  // Nothing is left half open: the listener can listen again.
  EXPECT_FALSE(coap.Serve(nullptr).ok());

  MyCoap::Options neither;
  neither.plainUdp = false;
  MyCoap none(neither);
  EXPECT_EQ(none.Listen("udp", "127.0.0.1:0").message(), "coap: neither plain UDP nor DTLS is on");
}

}  // namespace
}  // namespace mycoap
