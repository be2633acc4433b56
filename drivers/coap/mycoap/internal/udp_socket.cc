#include "drivers/coap/mycoap/internal/udp_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace mycoap::internal {

namespace {

std::string ErrnoText(int e) { return std::generic_category().message(e); }

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

errors::Result<AddrInfoList> Lookup(const char* host, const char* service, int family, int flags) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host, service, &hints, &found);
  if (rc != 0) {
    const std::string reason = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
    return errors::Errorf("lookup {}: {}", host != nullptr ? host : service, reason);
  }
  return AddrInfoList(found);
}

// A port number, or a service name looked up for UDP.
errors::Result<uint16_t> ResolvePort(std::string_view text) {
  if (text.empty()) return errors::New("missing port in address");
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size()) {
    if (value > 65535) return errors::Errorf("invalid port {}", text);
    return static_cast<uint16_t>(value);
  }
  const std::string service(text);
  ASSIGN_OR_RETURN(AddrInfoList found, Lookup(nullptr, service.c_str(), AF_INET, AI_PASSIVE));
  return ntohs(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_port);
}

Address Wildcard6(uint16_t port) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_any;
  in6.sin6_port = htons(port);
  return Address::FromSockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
}

Address Wildcard4(uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_ANY);
  in.sin_port = htons(port);
  return Address::FromSockaddr(reinterpret_cast<sockaddr*>(&in), sizeof in);
}

bool IsWildcard6(const Address& a) {
  return a.Family() == AF_INET6 &&
         IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(a.Sockaddr())->sin6_addr);
}

void SetPort(Address* a, uint16_t port) {
  sockaddr_storage copy{};
  std::memcpy(&copy, a->Sockaddr(), a->Length());
  if (copy.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&copy)->sin_port = htons(port);
  if (copy.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&copy)->sin6_port = htons(port);
  *a = Address::FromSockaddr(reinterpret_cast<sockaddr*>(&copy), a->Length());
}

// Errors of a receive that pass: the next receive may well succeed.
bool Temporary(int e) {
  switch (e) {
    case ENOBUFS:
    case ENOMEM:
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

errors::Result<std::vector<ListenTarget>> ResolveListen(std::string_view network, std::string_view address) {
  int family = AF_UNSPEC;
  if (network == "udp4") {
    family = AF_INET;
  } else if (network == "udp6") {
    family = AF_INET6;
  } else if (network != "udp") {
    return errors::Errorf("unknown network {}", network);
  }

  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return errors::New("missing ']' in address");
    host = address.substr(1, close - 1);
    std::string_view rest = address.substr(close + 1);
    if (rest.empty()) return errors::New("missing port in address");
    if (rest.front() != ':') return errors::New("unexpected text after ']' in address");
    port = rest.substr(1);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return errors::New("missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return errors::New("too many colons in address");
    port = address.substr(colon + 1);
  }
  ASSIGN_OR_RETURN(uint16_t number, ResolvePort(port));

  std::vector<ListenTarget> targets;
  if (host.empty()) {
    if (family != AF_INET) targets.push_back({Wildcard6(number), family == AF_UNSPEC});
    if (family != AF_INET6) targets.push_back({Wildcard4(number), false});
    return targets;
  }
  const std::string host_text(host);
  ASSIGN_OR_RETURN(AddrInfoList found, Lookup(host_text.c_str(), nullptr, family, 0));
  for (const addrinfo* a = found.get(); a != nullptr; a = a->ai_next) {
    Address addr = Address::FromSockaddr(a->ai_addr, a->ai_addrlen);
    if (addr.Family() == AF_UNSPEC) continue;
    SetPort(&addr, number);
    const bool dual = family == AF_UNSPEC && IsWildcard6(addr);
    if (std::none_of(targets.begin(), targets.end(), [&](const ListenTarget& t) { return t.address == addr; })) {
      targets.push_back({addr, dual});
    }
  }
  if (family == AF_UNSPEC) {
    std::stable_partition(targets.begin(), targets.end(),
                          [](const ListenTarget& t) { return t.address.Family() == AF_INET; });
  }
  if (targets.empty()) return errors::Errorf("lookup {}: no suitable address", host);
  return targets;
}

errors::Result<std::unique_ptr<UdpSocket>> UdpSocket::Listen(std::string_view network, std::string_view address) {
  auto fail = [&](const std::string& what) { return errors::Errorf("listen {} {}: {}", network, address, what); };
  errors::Result<std::vector<ListenTarget>> targets = ResolveListen(network, address);
  if (!targets.ok()) return errors::Wrapf(targets.error(), "listen {} {}: {}", network, address, targets.error());

  for (size_t i = 0; i < targets->size(); ++i) {
    const ListenTarget& target = (*targets)[i];
    const bool last = i + 1 == targets->size();
    const int fd = ::socket(target.address.Family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      const int e = errno;
      if (e == EAFNOSUPPORT && !last) continue;  // no IPv6 here: the IPv4 wildcard instead
      return fail("socket: " + ErrnoText(e));
    }
    if (target.address.Family() == AF_INET6) {
      const int v6only = target.dualStack ? 0 : 1;
      if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
        const int e = errno;
        ::close(fd);
        return fail("setsockopt: " + ErrnoText(e));
      }
    }
    if (::bind(fd, target.address.Sockaddr(), target.address.Length()) != 0) {
      const int e = errno;
      ::close(fd);
      if (e == EADDRNOTAVAIL && target.dualStack && !last) continue;  // IPv6 switched off
      return fail("bind: " + ErrnoText(e));
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      const int e = errno;
      ::close(fd);
      return fail("getsockname: " + ErrnoText(e));
    }
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
      const int e = errno;
      ::close(fd);
      return fail("eventfd: " + ErrnoText(e));
    }
    return std::unique_ptr<UdpSocket>(
        new UdpSocket(fd, wake, Address::FromSockaddr(reinterpret_cast<sockaddr*>(&local), length)));
  }
  return fail("no address to listen on");
}

UdpSocket::UdpSocket(int fd, int wake_fd, Address local) : fd_(fd), wakeFd_(wake_fd), local_(std::move(local)) {}

UdpSocket::~UdpSocket() { Close().IgnoreError(); }

UdpSocket::Received UdpSocket::Receive(char* buffer, std::chrono::milliseconds bound) {
  Received r;
  pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
  const int ready = ::poll(fds, 2, static_cast<int>(bound.count()));
  if (ready < 0) {
    const int e = errno;
    if (e == EINTR) return r;  // kIdle
    r.event = Event::kFailed;
    r.error = errors::Errorf("read udp {}: poll: {}", local_.String(), ErrnoText(e));
    return r;
  }
  if (ready == 0) return r;
  if (fds[0].revents != 0) {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
    r.event = Event::kWoken;
    return r;
  }
  if ((fds[1].revents & POLLNVAL) != 0) {
    r.event = Event::kFailed;
    r.error = errors::Errorf("read udp {}: socket closed", local_.String());
    return r;
  }
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  // MSG_TRUNC: the result is the datagram's real length, so one longer than
  // the buffer is told from one that fits exactly.
  const ssize_t n =
      ::recvfrom(fd_, buffer, kMaxDatagram, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_length);
  if (n < 0) {
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return r;  // kIdle: nothing after all
    if (Temporary(e)) {
      r.event = Event::kTemporary;
      return r;
    }
    r.event = Event::kFailed;
    r.error = errors::Errorf("read udp {}: {}", local_.String(), ErrnoText(e));
    return r;
  }
  if (static_cast<size_t>(n) > kMaxDatagram) {
    r.event = Event::kOversized;
    r.size = static_cast<size_t>(n);
    return r;
  }
  r.event = Event::kDatagram;
  r.size = static_cast<size_t>(n);
  r.from = Address::FromSockaddr(reinterpret_cast<sockaddr*>(&from), from_length);
  return r;
}

void UdpSocket::Pause(std::chrono::milliseconds pause) {
  pollfd wake{wakeFd_, POLLIN, 0};
  [[maybe_unused]] int ready = ::poll(&wake, 1, static_cast<int>(pause.count()));
}

void UdpSocket::Wake() {
  concurrent::MutexLock lock(&mu_);
  if (closed_) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

errors::Error UdpSocket::Send(const Address& to, std::string_view datagram) {
  concurrent::MutexLock lock(&mu_);
  if (closed_) return errors::Errorf("write udp {}: socket closed", local_.String());
  const ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.Sockaddr(),
                             to.Length());
  if (n < 0) return errors::Errorf("write udp {}->{}: {}", local_.String(), to.String(), ErrnoText(errno));
  return errors::Error();
}

errors::Error UdpSocket::Close() {
  concurrent::MutexLock lock(&mu_);
  if (closed_) return errors::Error();
  closed_ = true;
  ::close(wakeFd_);
  // Linux releases the descriptor even when close reports an error, so it
  // is closed either way; the error is still worth reporting.
  if (::close(fd_) != 0) return errors::Errorf("close udp {}: {}", local_.String(), ErrnoText(errno));
  return errors::Error();
}

}  // namespace mycoap::internal
