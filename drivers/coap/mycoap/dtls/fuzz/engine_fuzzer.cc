// libFuzzer target for the DTLS engine's record input (scripts/fuzz.sh
// builds and runs it as "coaps"): datagrams from four peers go straight
// into Engine::Input, without a socket; what the engine would send is
// collected. Nothing may crash, leak or trip a sanitizer, and the engine
// must keep its bounds (sessions, handshakes, the size of what it sends).
//
// Input: a flags byte, then chunks of [control byte][length byte][bytes].
//  - flags bit 0: peer 0 first completes a real handshake (an OpenSSL
//    client on memory buffers), so that records reach an established
//    session; bit 1: peer 1 completes the cookie exchange and starts a
//    handshake it never finishes.
//  - control bits 0-1: the peer (0-3); bit 2: run Tick first, after
//    advancing the clock by bits 3-5 seconds; bit 6: when peer 0 has a
//    session, the bytes go through the client's SSL object as plaintext
//    (so they reach the message path decrypted) instead of raw; bit 7:
//    replace the keys (peer 0's key removed when the low bit of the length
//    is set).

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/coap/mycoap/dtls/internal/engine.h"
#include "drivers/coap/mycoap/dtls/tests/dtls_client.h"

namespace {

using mycoap::Address;
using mycoap::dtls::KeyStore;
using mycoap::dtls::internal::Engine;
using mycoap::dtls::internal::Limits;
using mycoap::dtls::internal::Transport;

constexpr size_t kMaxSessions = 2;
constexpr size_t kMaxHandshakes = 2;
// The longest datagram the engine may send: a packed handshake flight, or
// one record carrying the echo's reply to a datagram of at most 255 bytes.
constexpr size_t kMaxSent = 1500;

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

Address Peer(int i) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(static_cast<uint16_t>(20000 + i));
  return Address::FromSockaddr(reinterpret_cast<sockaddr*>(&in), sizeof in);
}

class Collect : public Transport {
 public:
  errors::Error Send(const Address& to, std::string_view datagram) override {
    if (datagram.size() > kMaxSent) Broken("a datagram longer than the engine may send");
    sent_[to.String()].emplace_back(datagram);
    return errors::Error();
  }
  std::vector<std::string> Take(const Address& to) {
    std::vector<std::string> out;
    out.swap(sent_[to.String()]);
    return out;
  }

 private:
  std::map<std::string, std::vector<std::string>> sent_;
};

void CheckBounds(const Engine& engine) {
  const mycoap::dtls::Counters c = engine.Stats();
  if (c.sessionsOpen > kMaxSessions) Broken("sessions past maxSessions");
  if (c.handshakesInProgress > kMaxHandshakes) Broken("handshakes past maxHandshakes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const uint8_t flags = static_cast<uint8_t>(input[0]);
  input.remove_prefix(1);

  auto keys = std::make_shared<KeyStore>();
  if (!keys->Replace({{"dev-0", "key zero"}, {"dev-1", "key one"}}).ok()) Broken("keys");
  auto net = std::make_shared<Collect>();
  mycoap::dtls::test::Echo echo(/*record=*/false);
  Limits limits{.maxSessions = kMaxSessions,
                .idleTimeout = std::chrono::seconds(5),
                .maxHandshakes = kMaxHandshakes,
                .handshakeTimeout = std::chrono::seconds(2)};
  errors::Result<std::shared_ptr<Engine>> made = Engine::New(limits, keys, echo.deliver(), net, nullptr);
  if (!made.ok()) Broken("engine");
  std::shared_ptr<Engine> engine = *made;
  errors::Result<Engine::WorkerPtr> worker = engine->NewWorker();
  if (!worker.ok()) Broken("worker");
  Engine::Clock::time_point now{};

  // Moves datagrams between a client and the engine until both are quiet.
  auto pump = [&](mycoap::dtls::test::MemoryClient& client, const Address& from, int rounds) {
    int state = 0;
    for (int round = 0; round < rounds; ++round) {
      state = client.Handshake();
      const std::string out = client.Output();
      if (!out.empty()) engine->Input(**worker, from, out, now);
      const std::vector<std::string> back = net->Take(from);
      for (const std::string& d : back) client.Input(d);
      if (out.empty() && back.empty()) break;
    }
    return state;
  };
  std::unique_ptr<mycoap::dtls::test::MemoryClient> client;
  if ((flags & 1) != 0) {
    client = std::make_unique<mycoap::dtls::test::MemoryClient>(mycoap::dtls::test::ClientConfig{"dev-0", "key zero"});
    if (pump(*client, Peer(0), 20) != 1) Broken("the handshake of a right key did not complete");
  }
  std::unique_ptr<mycoap::dtls::test::MemoryClient> half;
  if ((flags & 2) != 0) {
    half = std::make_unique<mycoap::dtls::test::MemoryClient>(mycoap::dtls::test::ClientConfig{"dev-1", "key one"});
    pump(*half, Peer(1), 2);
  }
  CheckBounds(*engine);

  while (input.size() >= 2) {
    const uint8_t control = static_cast<uint8_t>(input[0]);
    const size_t length = std::min<size_t>(static_cast<uint8_t>(input[1]), input.size() - 2);
    const std::string_view bytes = input.substr(2, length);
    input.remove_prefix(2 + length);
    const Address from = Peer(control & 3);
    if ((control & 4) != 0) {
      now += std::chrono::seconds((control >> 3) & 7);
      engine->Tick(now);
    }
    if ((control & 0x80) != 0) {
      std::map<std::string, std::string> table{{"dev-1", "key one"}};
      if ((length & 1) == 0) table.emplace("dev-0", "key zero");
      if (!keys->Replace(std::move(table)).ok()) Broken("keys");
    }
    if ((control & 0x40) != 0 && (control & 3) == 0 && client != nullptr && !bytes.empty()) {
      if (client->Send(bytes)) {
        engine->Input(**worker, from, client->Output(), now);
        for (const std::string& d : net->Take(from)) client->Input(d);
        while (client->Receive().has_value()) {
        }
      }
    } else {
      engine->Input(**worker, from, bytes, now);
    }
    CheckBounds(*engine);
  }
  engine->Tick(now + std::chrono::seconds(60));
  const mycoap::dtls::Counters end = engine->Stats();
  if (end.handshakesInProgress != 0) Broken("a handshake outlived its time-out");
  if (end.sessionsOpen != 0) Broken("a session outlived its idle time-out");
  worker->reset();
  engine->Close();
  return 0;
}
