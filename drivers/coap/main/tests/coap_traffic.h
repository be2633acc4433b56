#ifndef DRIVERS_COAP_MAIN_TESTS_COAP_TRAFFIC_H_
#define DRIVERS_COAP_MAIN_TESTS_COAP_TRAFFIC_H_

// Steady CoAP traffic for tests: a thread keeps `inflight` confirmable POSTs
// on their way to one server, each numbered (its sequence number goes into
// the payload through `payload`), and retransmits one that gets no reply
// after a second, as a device would, until `attempts` transmissions went
// unanswered. New requests go out at most `perSecond` a second, so that
// the test's own subscriber keeps up. What came back is kept per sequence
// number.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "drivers/coap/mycoap/message.h"
#include "sdk/sync/mutex.h"

class CoapTraffic {
 public:
  struct Reply {
    uint8_t code = 0;
    std::string payload;
    std::chrono::steady_clock::time_point at;
  };

  CoapTraffic(int port, std::string path, int inflight, std::function<std::string(int seq)> payload,
              int attempts = 10, int perSecond = 400)
      : port_(port),
        path_(std::move(path)),
        inflight_(inflight),
        attempts_(attempts),
        interval_(std::chrono::microseconds(1000000 / perSecond)),
        payload_(std::move(payload)) {
    thread_ = std::thread([this] { run(); });
  }
  ~CoapTraffic() { Stop(); }

  // Sends nothing new, waits for the requests under way (at most their
  // retransmissions' worth), ends the thread.
  void Stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::map<int, Reply> Replies() {
    concurrent::MutexLock l(&mu_);
    return replies_;
  }
  // Sequence numbers that got no reply after every retransmission.
  std::vector<int> Unanswered() {
    concurrent::MutexLock l(&mu_);
    return unanswered_;
  }
  int Sent() const { return sent_.load(); }
  size_t Answered() {
    concurrent::MutexLock l(&mu_);
    return replies_.size();
  }
  // Waits until `n` requests have a reply (at most `limit`).
  bool WaitForAnswered(size_t n, std::chrono::seconds limit) {
    concurrent::MutexLock l(&mu_);
    auto enough = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return replies_.size() >= n; };
    return mu_.AwaitWithTimeout(concurrent::Condition(&enough), limit);
  }

 private:
  struct Pending {
    int seq;
    std::string datagram;
    std::chrono::steady_clock::time_point sentAt;
    int attempts;
  };

  void run() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    std::map<uint16_t, Pending> pending;
    uint16_t nextId = 1;
    int seq = 0;
    const auto retransmitAfter = std::chrono::seconds(1);
    auto nextSend = std::chrono::steady_clock::now();
    while (!(stopping_ && pending.empty())) {
      while (!stopping_ && static_cast<int>(pending.size()) < inflight_ && nextId < 0xFFFF &&
             std::chrono::steady_clock::now() >= nextSend) {
        nextSend += interval_;
        mycoap::Message m;
        m.type = mycoap::kConfirmable;
        m.code = mycoap::kPost;
        m.messageId = nextId;
        m.token = std::string{static_cast<char>(nextId >> 8), static_cast<char>(nextId & 0xFF)};
        for (size_t start = 0; start <= path_.size();) {
          size_t end = path_.find('/', start);
          if (end == std::string::npos) end = path_.size();
          if (end > start) m.options.push_back({mycoap::kUriPath, path_.substr(start, end - start)});
          start = end + 1;
        }
        m.payload = payload_(seq);
        auto bytes = mycoap::Encode(m);
        if (!bytes.ok()) break;
        Pending p{seq++, *bytes, std::chrono::steady_clock::now(), 1};
        send(fd, p.datagram.data(), p.datagram.size(), 0);
        pending.emplace(nextId++, std::move(p));
        ++sent_;
      }
      pollfd pfd{fd, POLLIN, 0};
      poll(&pfd, 1, 2);
      char buffer[1500];
      ssize_t n;
      while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
        auto reply = mycoap::Parse(std::string_view(buffer, static_cast<size_t>(n)));
        if (!reply.ok() || reply->type != mycoap::kAcknowledgement) continue;
        auto it = pending.find(reply->messageId);
        if (it == pending.end()) continue;
        concurrent::MutexLock l(&mu_);
        replies_[it->second.seq] = Reply{reply->code, reply->payload, std::chrono::steady_clock::now()};
        pending.erase(it);
      }
      const auto now = std::chrono::steady_clock::now();
      for (auto it = pending.begin(); it != pending.end();) {
        if (now - it->second.sentAt < retransmitAfter) {
          ++it;
          continue;
        }
        if (it->second.attempts >= attempts_) {
          concurrent::MutexLock l(&mu_);
          unanswered_.push_back(it->second.seq);
          it = pending.erase(it);
          continue;
        }
        ++it->second.attempts;
        it->second.sentAt = now;
        send(fd, it->second.datagram.data(), it->second.datagram.size(), 0);
        ++it;
      }
    }
    close(fd);
  }

  const int port_;
  const std::string path_;
  const int inflight_;
  const int attempts_;
  const std::chrono::microseconds interval_;
  const std::function<std::string(int)> payload_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;

  concurrent::Mutex mu_;
  std::map<int, Reply> replies_ ABSL_GUARDED_BY(mu_);
  std::vector<int> unanswered_ ABSL_GUARDED_BY(mu_);
};

#endif  // DRIVERS_COAP_MAIN_TESTS_COAP_TRAFFIC_H_
