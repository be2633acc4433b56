#ifndef TESTS_SUPPORT_HTTP_GET_H_
#define TESTS_SUPPORT_HTTP_GET_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace testing_support {

// An HTTP response as a test reads it: status 0 when nothing answered.
struct HttpResponse {
  int status = 0;
  std::string head;  // the status line and the headers
  std::string body;
};

// One GET of `path` on 127.0.0.1:`port`, the connection closed after it;
// each read waits at most 10 s.
inline HttpResponse HttpGet(int port, const std::string& path) {
  HttpResponse out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return out;
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  const size_t split = response.find("\r\n\r\n");
  if (response.size() < 12 || response.compare(0, 5, "HTTP/") != 0 || split == std::string::npos) return out;
  out.status = std::stoi(response.substr(9, 3));
  out.head = response.substr(0, split);
  out.body = response.substr(split + 4);
  return out;
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_HTTP_GET_H_
