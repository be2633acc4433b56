// coaps-bench: what DTLS costs the CoAP listener. The same message path
// stand-in (parse the request, answer a confirmable one with an
// acknowledgement 2.05, send it back through the ReplyPath) behind
//   1. the plain UDP socket (internal::UdpSocket, receiving threads as the
//      listener has them),
//   2. the DTLS endpoint over established sessions (AES-128-CCM_8),
// each with N requests in flight (one per client socket or session) for a
// window of S seconds, in R rounds; then
//   3. full handshakes per second (cookie exchange and PSK handshake, new
//      client each time, from two threads), and what an idle session costs
//      in memory (heap in use per open session after the handshakes).
// Clients and server share the machine; figures are printed, never judged.
//
//   coaps-bench [--seconds S (5)] [--inflight N (16)] [--threads T (2)] [--rounds R (3)]

#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "drivers/coap/mycoap/dtls/dtls_endpoint.h"
#include "drivers/coap/mycoap/dtls/tests/dtls_client.h"
#include "drivers/coap/mycoap/internal/udp_socket.h"
#include "sdk/logger/logger.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using mycoap::dtls::test::ClientConfig;
using mycoap::dtls::test::UdpClient;

struct Settings {
  int seconds = 5;
  int inflight = 16;
  int threads = 2;
  int rounds = 3;
};

bool ParseArgs(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return false;
    const int value = std::atoi(argv[++i]);
    if (value < 1) return false;
    if (flag == "--seconds") {
      s.seconds = value;
    } else if (flag == "--inflight") {
      s.inflight = value;
    } else if (flag == "--threads") {
      s.threads = value;
    } else if (flag == "--rounds") {
      s.rounds = value;
    } else {
      return false;
    }
  }
  return true;
}

// The plain socket as a ReplyPath.
class SocketReply : public mycoap::ReplyPath {
 public:
  explicit SocketReply(std::shared_ptr<mycoap::internal::UdpSocket> socket) : socket_(std::move(socket)) {}
  errors::Error Send(const mycoap::Address& to, std::string_view datagram) override {
    return socket_->Send(to, datagram);
  }

 private:
  std::shared_ptr<mycoap::internal::UdpSocket> socket_;
};

// The plain listener's shape: `threads` threads receiving batches from one
// socket, each datagram handed to `deliver` on the thread that received it.
class PlainServer {
 public:
  PlainServer(int threads, mycoap::dtls::Deliver deliver) : deliver_(std::move(deliver)) {
    auto socket = mycoap::internal::UdpSocket::Listen(
        "udp", "127.0.0.1:0", mycoap::internal::UdpSocket::Options{size_t{4} << 20, 100ms});
    if (!socket.ok()) {
      std::fprintf(stderr, "coaps-bench: %s\n", socket.error().message().c_str());
      std::exit(1);
    }
    socket_ = std::move(socket).value();
    reply_ = std::make_shared<SocketReply>(socket_);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Receive(); });
  }
  ~PlainServer() {
    socket_->Shutdown();
    for (std::thread& t : threads_) t.join();
    socket_->Close().IgnoreError();
  }
  int port() const { return socket_->Local().Port(); }

 private:
  void Receive() {
    mycoap::internal::ReceiveBatch batch(16);
    for (;;) {
      auto r = socket_->Receive(batch);
      if (r.event == mycoap::internal::UdpSocket::Event::kClosed ||
          r.event == mycoap::internal::UdpSocket::Event::kFailed) {
        return;
      }
      for (size_t i = 0; i < batch.size(); ++i) deliver_(reply_, batch.from(i), batch.bytes(i), "");
    }
  }

  mycoap::dtls::Deliver deliver_;
  std::shared_ptr<mycoap::internal::UdpSocket> socket_;
  std::shared_ptr<mycoap::ReplyPath> reply_;
  std::vector<std::thread> threads_;
};

// One client of the load: sends a request, takes its answer.
class Lane {
 public:
  virtual ~Lane() = default;
  virtual int fd() const = 0;
  virtual bool Send(uint16_t id) = 0;
  // True when the answer to `id` came.
  virtual bool Answered(uint16_t id) = 0;
};

class PlainLane : public Lane {
 public:
  explicit PlainLane(int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    (void)::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ~PlainLane() override { ::close(fd_); }
  int fd() const override { return fd_; }
  bool Send(uint16_t id) override {
    const std::string request = mycoap::dtls::test::Request(id, kPayload);
    return ::send(fd_, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size());
  }
  bool Answered(uint16_t id) override {
    char buffer[2048];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 && mycoap::dtls::test::AnswerOf(std::string_view(buffer, static_cast<size_t>(n)), id).has_value();
  }
  static constexpr const char* kPayload = R"({"id":"sensor-1","device":{"tags":[{"id":"temp","value":215}]}})";

 private:
  int fd_ = -1;
};

class DtlsLane : public Lane {
 public:
  explicit DtlsLane(int port) : client_(port, ClientConfig{"bench", "bench key", "PSK-AES128-CCM8"}) {
    ok_ = client_.Handshake(10s);
  }
  bool ok() const { return ok_; }
  int fd() const override { return client_.Fd(); }
  bool Send(uint16_t id) override { return client_.Send(mycoap::dtls::test::Request(id, PlainLane::kPayload)); }
  bool Answered(uint16_t id) override {
    std::optional<std::string> got = client_.Receive(0ms);
    return got && mycoap::dtls::test::AnswerOf(*got, id).has_value();
  }

 private:
  UdpClient client_;
  bool ok_ = false;
};

// Requests answered per second over `seconds`, each lane keeping one in
// flight (sent again after 1 s without an answer).
double Load(std::vector<std::unique_ptr<Lane>>& lanes, int seconds) {
  std::vector<pollfd> fds;
  std::vector<uint16_t> ids(lanes.size());
  std::vector<Clock::time_point> sent(lanes.size());
  for (size_t i = 0; i < lanes.size(); ++i) {
    fds.push_back(pollfd{lanes[i]->fd(), POLLIN, 0});
    ids[i] = static_cast<uint16_t>(i * 4000);
    lanes[i]->Send(ids[i]);
    sent[i] = Clock::now();
  }
  uint64_t answered = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (::poll(fds.data(), fds.size(), 100) < 0) break;
    const auto now = Clock::now();
    for (size_t i = 0; i < lanes.size(); ++i) {
      if ((fds[i].revents & POLLIN) != 0 && lanes[i]->Answered(ids[i])) {
        ++answered;
        ++ids[i];
        lanes[i]->Send(ids[i]);
        sent[i] = now;
      } else if (now - sent[i] > 1s) {
        lanes[i]->Send(ids[i]);
        sent[i] = now;
      }
    }
  }
  return static_cast<double>(answered) / std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!ParseArgs(argc, argv, s)) {
    std::fprintf(stderr, "usage: coaps-bench [--seconds S] [--inflight N] [--threads T] [--rounds R]\n");
    return 2;
  }
  // Warnings and errors only: the endpoints' "listening" lines are noise here.
  logger::Config log;
  log.Level = 3;
  log.Format = "text";
  log.Output = "stderr";
  logger::InitLogger(log);

  mycoap::dtls::test::Echo echo(/*record=*/false);
  auto keys = std::make_shared<mycoap::dtls::KeyStore>();
  if (!keys->Replace({{"bench", "bench key"}}).ok()) return 1;
  mycoap::dtls::Options options;
  options.address = "127.0.0.1:0";
  options.threads = s.threads;

  std::printf("coaps-bench: %d receiving threads, %d requests in flight, %d s windows, %d rounds\n", s.threads,
              s.inflight, s.seconds, s.rounds);
  std::vector<double> plain_rates, dtls_rates, ratios;
  for (int round = 1; round <= s.rounds; ++round) {
    double plain = 0, dtls = 0;
    {
      PlainServer server(s.threads, echo.deliver());
      std::vector<std::unique_ptr<Lane>> lanes;
      for (int i = 0; i < s.inflight; ++i) lanes.push_back(std::make_unique<PlainLane>(server.port()));
      Load(lanes, 1);  // warm-up
      plain = Load(lanes, s.seconds);
    }
    {
      auto listening = mycoap::dtls::DtlsEndpoint::Listen(options, keys, echo.deliver());
      if (!listening.ok()) {
        std::fprintf(stderr, "coaps-bench: %s\n", listening.error().message().c_str());
        return 1;
      }
      std::unique_ptr<mycoap::dtls::DtlsEndpoint> endpoint = std::move(listening).value();
      std::thread serving([&] { endpoint->Serve().IgnoreError(); });
      std::vector<std::unique_ptr<Lane>> lanes;
      for (int i = 0; i < s.inflight; ++i) {
        auto lane = std::make_unique<DtlsLane>(endpoint->Port());
        if (!lane->ok()) {
          std::fprintf(stderr, "coaps-bench: a session's handshake failed\n");
          return 1;
        }
        lanes.push_back(std::move(lane));
      }
      Load(lanes, 1);
      dtls = Load(lanes, s.seconds);
      endpoint->Close().IgnoreError();
      serving.join();
    }
    plain_rates.push_back(plain);
    dtls_rates.push_back(dtls);
    ratios.push_back(plain > 0 ? dtls / plain : 0);
    std::printf("round %d: plain UDP %.0f msgs/s, DTLS sessions %.0f msgs/s, ratio %.2f\n", round, plain, dtls,
                ratios.back());
  }
  std::printf("median: plain UDP %.0f msgs/s, DTLS sessions %.0f msgs/s, ratio %.2f (DTLS/plain)\n",
              Median(plain_rates), Median(dtls_rates), Median(ratios));

  // Full handshakes per second, and the heap an idle session holds.
  auto listening = mycoap::dtls::DtlsEndpoint::Listen(options, keys, echo.deliver());
  if (!listening.ok()) return 1;
  std::unique_ptr<mycoap::dtls::DtlsEndpoint> endpoint = std::move(listening).value();
  std::thread serving([&] { endpoint->Serve().IgnoreError(); });
  const int port = endpoint->Port();
  { UdpClient warm(port, ClientConfig{"bench", "bench key"}); warm.Handshake(10s); }
  const size_t heap_before = mallinfo2().uordblks;
  const uint64_t open_before = endpoint->Stats().sessionsOpen;
  std::atomic<uint64_t> done{0}, failed{0};
  const auto until = Clock::now() + std::chrono::seconds(s.seconds);
  const auto start = Clock::now();
  std::vector<std::thread> loaders;
  for (int t = 0; t < 2; ++t) {
    loaders.emplace_back([&] {
      while (Clock::now() < until) {
        UdpClient client(port, ClientConfig{"bench", "bench key"});
        (client.Handshake(5s) ? done : failed).fetch_add(1);
      }
    });
  }
  for (std::thread& t : loaders) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const size_t heap_after = mallinfo2().uordblks;
  const mycoap::dtls::Counters c = endpoint->Stats();
  const uint64_t opened = c.sessionsOpen - open_before;
  std::printf("handshakes: %.0f/s full (cookie exchange + PSK-AES128-CCM8), %llu failed; %llu sessions open, "
              "about %.1f KiB of heap each while idle\n",
              static_cast<double>(done.load()) / elapsed, static_cast<unsigned long long>(failed.load()),
              static_cast<unsigned long long>(c.sessionsOpen),
              opened > 0 ? (static_cast<double>(heap_after) - static_cast<double>(heap_before)) / 1024.0 /
                               static_cast<double>(opened)
                         : 0.0);
  endpoint->Close().IgnoreError();
  serving.join();
  return 0;
}
