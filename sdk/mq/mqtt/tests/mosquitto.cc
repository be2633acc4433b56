#include "sdk/mq/mqtt/tests/mosquitto.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace mq::testing {
namespace {

// Runs `argv` and waits for it; returns its exit status or -1.
int run(const std::vector<std::string>& argv, pid_t* started = nullptr) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  if (started != nullptr) {
    *started = pid;
    return 0;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string findBinary(const std::string& name) {
  const char* dirs[] = {"/usr/sbin", "/usr/local/sbin", "/usr/bin", "/usr/local/bin"};
  for (const char* d : dirs) {
    std::string path = std::string(d) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return name;  // left to the PATH
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<MQTTConfig> SharedBroker() {
  const char* host = std::getenv("DRIVER_TEST_MQTT_HOST");
  const char* port = std::getenv("DRIVER_TEST_MQTT_PORT");
  const char* user = std::getenv("DRIVER_TEST_MQTT_USER");
  const char* password = std::getenv("DRIVER_TEST_MQTT_PASSWORD");
  if (host == nullptr || port == nullptr || user == nullptr || password == nullptr) {
    return std::nullopt;
  }
  MQTTConfig config;
  config.Host = host;
  config.Port = std::atoi(port);
  config.Username = user;
  config.Password = password;
  config.KeepAlive = 60;
  config.ConnectTimeout = 20;
  config.ProtocolVersion = 4;
  return config;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = -1;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::ostringstream out;
  out << prefix << ::getpid() << "-" << now % 1000000007 << "-" << counter++;
  return out.str();
}

errors::Result<std::unique_ptr<Mosquitto>> Mosquitto::Create(const std::string& extraConf) {
  std::unique_ptr<Mosquitto> m(new Mosquitto());
  char dirTemplate[] = "/tmp/mq-mosquitto.XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return errors::New("mkdtemp failed");
  m->dir_ = dirTemplate;
  m->confPath_ = m->dir_ + "/mosquitto.conf";
  m->logPath_ = m->dir_ + "/mosquitto.log";
  m->user_ = "driver";
  m->password_ = UniqueName("pw");
  m->port_ = FreePort();
  if (m->port_ <= 0) return errors::New("no free port");

  const std::string passwd = m->dir_ + "/passwd";
  { std::ofstream(passwd).flush(); }
  if (run({findBinary("mosquitto_passwd"), "-b", passwd, m->user_, m->password_}) != 0) {
    return errors::New("mosquitto_passwd failed");
  }
  ::chmod(passwd.c_str(), 0700);
  std::ofstream conf(m->confPath_);
  conf << "listener " << m->port_ << " 127.0.0.1\n"
       << "allow_anonymous false\n"
       << "password_file " << passwd << "\n"
       << "log_dest file " << m->logPath_ << "\n"
       << "log_type all\n"
       << "persistence_location " << m->dir_ << "/\n"
       << extraConf << "\n";
  // Started as root, the broker would switch to its own account, which cannot
  // read this directory.
  if (::geteuid() == 0) conf << "user root\n";
  conf.close();
  if (!conf) return errors::New("cannot write mosquitto.conf");
  return m;
}

Mosquitto::~Mosquitto() {
  // Files first: a test that stops the broker this way may end its process
  // as soon as the client notices.
  if (!dir_.empty()) run({"rm", "-rf", dir_});
  Stop();
}

errors::Error Mosquitto::Start() {
  if (pid_ > 0) return {};
  if (run({findBinary("mosquitto"), "-c", confPath_}, &pid_) != 0) {
    pid_ = -1;
    return errors::New("cannot start mosquitto");
  }
  for (int i = 0; i < 400; ++i) {
    if (accepts(port_)) return {};
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return errors::New("mosquitto exited at start: " + ReadLog());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Stop();
  return errors::New("mosquitto does not accept connections");
}

void Mosquitto::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

MQTTConfig Mosquitto::Config() const {
  MQTTConfig config;
  config.Host = "127.0.0.1";
  config.Port = port_;
  config.Username = user_;
  config.Password = password_;
  config.KeepAlive = 60;
  config.ConnectTimeout = 20;
  config.ProtocolVersion = 4;
  return config;
}

std::string Mosquitto::ReadLog() const {
  std::ifstream in(logPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace mq::testing
