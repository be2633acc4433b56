#include "sdk/mq/mqtt/tests/mosquitto.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "sdk/mq/tests/support/stopped.h"
#include "tests/support/ports.h"
#include "tests/support/spawn.h"


namespace mq::testing {
namespace {

// Runs `argv` (a name looked up in PATH) and waits for it; returns its exit
// status or -1.
int run(const std::vector<std::string>& argv) {
  const pid_t pid = test_support::SpawnDetached(argv, "/dev/null", {}, /*search_path=*/true);
  if (pid <= 0) return -1;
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

// The inodes of the loopback TCP sockets listening on `port`.
std::set<std::string> listeningInodes(int port) {
  std::set<std::string> inodes;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const size_t colon = local.find(':');
    if (colon == std::string::npos || state != "0A") continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
  }
  return inodes;
}

// Whether process `pid` holds a socket listening on `port`: tells our broker
// from whatever else may have taken the port.
bool listensOn(pid_t pid, int port) {
  const std::set<std::string> inodes = listeningInodes(port);
  if (inodes.empty()) return false;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fdDir.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    char target[128] = {};
    const std::string path = fdDir + "/" + entry->d_name;
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string link(target, static_cast<size_t>(n));
    if (link.rfind("socket:[", 0) == 0 && inodes.count(link.substr(8, link.size() - 9)) > 0) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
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

errors::Result<std::unique_ptr<Mosquitto>> Mosquitto::Create(const std::string& extraConf, bool verboseLog,
                                                             int firstPort) {
  std::unique_ptr<Mosquitto> m(new Mosquitto());
  char dirTemplate[] = "/tmp/mq-mosquitto.XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return errors::New("mkdtemp failed");
  m->dir_ = dirTemplate;
  m->confPath_ = m->dir_ + "/mosquitto.conf";
  m->logPath_ = m->dir_ + "/mosquitto.log";
  m->user_ = "driver";
  m->extraConf_ = extraConf;
  m->verboseLog_ = verboseLog;
  m->firstPort_ = firstPort;

  RETURN_IF_ERROR(m->SetPassword(UniqueName("pw")));
  return m;
}

errors::Error Mosquitto::SetPassword(const std::string& password) {
  const std::string passwd = dir_ + "/passwd";
  { std::ofstream(passwd).flush(); }
  if (run({findBinary("mosquitto_passwd"), "-b", passwd, user_, password}) != 0) {
    return errors::New("mosquitto_passwd failed");
  }
  ::chmod(passwd.c_str(), 0700);
  password_ = password;
  return {};
}

errors::Error Mosquitto::writeConfig() const {
  std::ofstream conf(confPath_);
  conf << "listener " << port_ << " 127.0.0.1\n"
       << "allow_anonymous false\n"
       << "password_file " << dir_ << "/passwd\n"
       << "log_dest file " << logPath_ << "\n"
       << (verboseLog_ ? "log_type all\n" : "log_type error\nlog_type warning\n")
       << "persistence_location " << dir_ << "/\n"
       << extraConf_ << "\n";
  // Started as root, the broker would switch to its own account, which cannot
  // read this directory.
  if (::geteuid() == 0) conf << "user root\n";
  conf.close();
  if (!conf) return errors::New("cannot write mosquitto.conf");
  return {};
}

Mosquitto::~Mosquitto() {
  if (detached_) return;
  // Files first: a test that stops the broker this way may end its process
  // as soon as the client notices.
  if (!dir_.empty()) run({"rm", "-rf", dir_});
  Stop();
}

errors::Error Mosquitto::Start() {
  if (pid_ > 0) return {};
  // A port found free a moment ago may be taken by the time the broker binds
  // it (other tests pick ports the same way): the broker then exits at once,
  // and the first start tries another port. A restart keeps its port, which
  // its clients know, and waits for it to come free instead.
  const bool firstStart = port_ <= 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (firstStart) {
      port_ = attempt == 0 && firstPort_ > 0 ? firstPort_ : test_support::FreePort();
      if (port_ <= 0) return errors::New("no free port");
    }
    if (errors::Error err = writeConfig(); !err.ok()) return err;
    const size_t logBefore = ReadLog().size();
    // Its descriptors are not this process's: a broker may outlive it.
    pid_ = test_support::SpawnDetached({findBinary("mosquitto"), "-c", confPath_}, dir_ + "/mosquitto.out");
    if (pid_ <= 0) {
      pid_ = -1;
      return errors::New("cannot start mosquitto");
    }
    bool collided = false;
    for (int i = 0; i < 400; ++i) {
      if (listensOn(pid_, port_) && test_support::Accepts(port_)) return {};
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        const std::string log = ReadLog().substr(std::min(logBefore, ReadLog().size()));
        if (log.find("Address already in use") == std::string::npos) {
          return errors::New("mosquitto exited at start: " + log);
        }
        collided = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!collided) {
      Stop();
      return errors::New("mosquitto does not accept connections");
    }
    if (!firstStart) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (firstStart) port_ = 0;
  return errors::New("mosquitto found no port to listen on");
}

void Mosquitto::Stop() {
  if (pid_ <= 0) return;
  // A frozen broker would not see SIGTERM.
  ::kill(pid_, SIGCONT);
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

pid_t Mosquitto::Detach() {
  const pid_t pid = pid_;
  pid_ = -1;
  detached_ = true;
  return pid;
}

bool Mosquitto::Freeze() { return pid_ > 0 && ::kill(pid_, SIGSTOP) == 0 && WaitUntilStopped(pid_); }

bool Mosquitto::Thaw() { return pid_ > 0 && ::kill(pid_, SIGCONT) == 0; }

std::string Mosquitto::ReadLog() const {
  std::ifstream in(logPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace mq::testing
