#ifndef DRIVERS_COAP_MYCOAP_TESTS_SERVER_H_
#define DRIVERS_COAP_MYCOAP_TESTS_SERVER_H_

// Test helpers: a MyCoap serving on a loopback port from a thread of its
// own, a UDP client, bounded waits and the process log in a file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/coap/mycoap/mycoap.h"
#include "tests/support/eventually.h"
#include "sdk/logger/logger.h"
#include "sdk/sync/mutex.h"

namespace mycoap::test {

using namespace std::chrono_literals;

using testing_support::Eventually;
inline constexpr auto kBound = testing_support::kEventually;

// A MyCoap serving `mux` on `address` from its own thread; closed and
// joined by Stop or the destructor.
class Server {
 public:
  Server(MyCoap::Options options, std::shared_ptr<const ServeMux> mux, std::string address = "127.0.0.1:0")
      : coap_(options) {
    thread_ = std::thread([this, mux = std::move(mux), address] {
      errors::Error ended = coap_.ListenAndServer("udp", address, mux);
      concurrent::MutexLock lock(&mu_);
      ended_ = std::move(ended);
      done_ = true;
    });
    listening_ = Eventually([this] { return coap_.Port() != 0 || done(); }) && coap_.Port() != 0;
  }
  ~Server() { Stop().IgnoreError(); }

  // False when ListenAndServer failed to listen (see Ended).
  bool listening() const { return listening_; }
  int port() const { return coap_.Port(); }
  MyCoap& coap() { return coap_; }

  // Closes the listener and returns what ListenAndServer returned.
  errors::Error Stop() {
    if (thread_.joinable()) {
      coap_.Close().IgnoreError();
      thread_.join();
    }
    concurrent::MutexLock lock(&mu_);
    return ended_;
  }

  bool done() const {
    concurrent::MutexLock lock(&mu_);
    return done_;
  }

 private:
  MyCoap coap_;
  bool listening_ = false;
  mutable concurrent::Mutex mu_;
  errors::Error ended_ ABSL_GUARDED_BY(mu_);
  bool done_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// A UDP socket on a loopback address that talks to one server port.
class Client {
 public:
  explicit Client(int family = AF_INET) : family_(family) {
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage local{};
    socklen_t length = Loopback(family, 0, &local);
    if (fd_ >= 0) ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return ok_; }

  // The local port the client's socket holds (so that a test can find a
  // port taken).
  int Bind() const {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  }

  void Send(int port, std::string_view bytes) const {
    sockaddr_storage to{};
    socklen_t length = Loopback(family_, port, &to);
    ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), length),
              static_cast<ssize_t>(bytes.size()));
  }

  // The next datagram, or nothing when none came within `bound`.
  std::optional<std::string> Receive(std::chrono::milliseconds bound = kBound) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
    std::string buffer(65536, '\0');
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

  // Sends and returns the next datagram received.
  std::optional<std::string> Exchange(int port, std::string_view bytes) const {
    Send(port, bytes);
    return Receive();
  }

  // "127.0.0.1:<port>" or "[::1]:<port>", as Address::String gives it.
  std::string LocalText() const {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    return Address::FromSockaddr(reinterpret_cast<sockaddr*>(&local), length).String();
  }

 private:
  static socklen_t Loopback(int family, int port, sockaddr_storage* out) {
    if (family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      in6->sin6_port = htons(static_cast<uint16_t>(port));
      return sizeof(sockaddr_in6);
    }
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(static_cast<uint16_t>(port));
    return sizeof(sockaddr_in);
  }

  int family_;
  int fd_ = -1;
  bool ok_ = false;
};

// The process log as JSON lines in a file of its own, removed with the
// object.
class LogFile {
 public:
  LogFile() : dir_(std::filesystem::temp_directory_path() / ("mycoap-log-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir_);
    logger::Config config;
    config.Level = 4;  // INFO
    config.Format = "json";
    config.Output = "file";
    config.OutputFile = (dir_ / "driver.log").string();
    logger::InitLogger(config);
  }
  ~LogFile() { std::filesystem::remove_all(dir_); }

  // The messages of the records written so far, with their levels.
  std::vector<std::pair<std::string, std::string>> Records() const {
    std::ifstream in(dir_ / "driver.log");
    std::vector<std::pair<std::string, std::string>> out;
    for (std::string line; std::getline(in, line);) {
      nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_discarded()) continue;
      out.emplace_back(record.value("level", ""), record.value("msg", ""));
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace mycoap::test

#endif  // DRIVERS_COAP_MYCOAP_TESTS_SERVER_H_
