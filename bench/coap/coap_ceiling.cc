// coap-ceiling: the least a CoAP-to-MQTT bridge can do. It answers every
// confirmable datagram with a fixed empty 2.04 acknowledgement and publishes
// the raw payload to MQTT at QoS 0 without waiting for anything. What it
// reaches on a machine is the ceiling the driver's figures are compared with.
//
//   coap-ceiling --port P --mqtt HOST:PORT [--mqtt-user U --mqtt-password P]
//                [--topic data/ceiling/raw]
//
// It prints "coap-ceiling: listening on 127.0.0.1:<port>" once serving and
// runs until SIGTERM or SIGINT.

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> stop{false};

}  // namespace

int main(int argc, char** argv) {
  int port = 0, mqttPort = 0;
  std::string mqttHost, user, password, topic = "data/ceiling/raw";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--port") port = std::atoi(v.c_str());
    else if (a == "--mqtt-user") user = v;
    else if (a == "--mqtt-password") password = v;
    else if (a == "--topic") topic = v;
    else if (a == "--mqtt") {
      auto colon = v.rfind(':');
      mqttHost = v.substr(0, colon);
      mqttPort = colon == std::string::npos ? 0 : std::atoi(v.c_str() + colon + 1);
    }
  }
  if (mqttHost.empty() || mqttPort <= 0) {
    std::fprintf(stderr, "usage: coap-ceiling --port P --mqtt HOST:PORT [--mqtt-user U --mqtt-password P]\n");
    return 2;
  }
  std::signal(SIGTERM, [](int) { stop = true; });
  std::signal(SIGINT, [](int) { stop = true; });

  mosquitto_lib_init();
  mosquitto* client = mosquitto_new(nullptr, true, nullptr);
  if (!user.empty()) mosquitto_username_pw_set(client, user.c_str(), password.c_str());
  if (mosquitto_connect(client, mqttHost.c_str(), mqttPort, 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "coap-ceiling: cannot connect to %s:%d\n", mqttHost.c_str(), mqttPort);
    return 1;
  }

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("coap-ceiling: bind");
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("coap-ceiling: listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  unsigned char buffer[1500];
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 4 || buffer[0] >> 6 != 1) continue;
    const int tokenLength = buffer[0] & 0x0F;
    if (tokenLength > 8 || n < 4 + tokenLength) continue;
    if ((buffer[0] >> 4 & 0x3) == 0) {  // confirmable: ACK 2.04 with the same ID and token
      unsigned char ack[12];
      ack[0] = static_cast<unsigned char>(0x60 | tokenLength);
      ack[1] = 0x44;
      ack[2] = buffer[2];
      ack[3] = buffer[3];
      std::memcpy(ack + 4, buffer + 4, static_cast<size_t>(tokenLength));
      sendto(fd, ack, 4 + static_cast<size_t>(tokenLength), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
    const unsigned char* marker = static_cast<const unsigned char*>(
        std::memchr(buffer + 4 + tokenLength, 0xFF, static_cast<size_t>(n - 4 - tokenLength)));
    const unsigned char* payload = marker ? marker + 1 : buffer + n;
    mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(buffer + n - payload), payload, 0, false);
  }
  close(fd);
  mosquitto_disconnect(client);
  mosquitto_loop_stop(client, false);
  mosquitto_destroy(client);
  return 0;
}
