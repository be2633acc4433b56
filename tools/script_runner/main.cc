// driver-coap-try: hands one CoAP payload to a parse script exactly as the
// running driver would, with no broker and no platform, and prints the reply
// and every point as it would be published.
//
// It runs the driver's own code: services::CoapDriver builds the routes,
// devices and script runtime from the start configuration, its CoAP listener
// (on a loopback port of its own) takes the request, services::HandleMessage
// runs the script and hands the points to the application object, whose
// pipeline converts them (scaling, range rules, topic) and publishes them on
// a queue that prints instead of sending. The driver's log lines (a script
// that throws, a device not found, console.* from the script) go to standard
// error as text records.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <absl/base/thread_annotations.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "drivers/coap/models/config.h"
#include "drivers/coap/mycoap/message.h"
#include "drivers/coap/services/coap_driver.h"
#include "sdk/app/application.h"
#include "sdk/config/config.h"
#include "sdk/config/duration.h"
#include "sdk/logger/logger.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/topic.h"
#include "sdk/sync/mutex.h"
#include "sdk/text/ascii.h"

namespace {

using nlohmann::json;

constexpr const char* kUsage = R"(Usage: driver-coap-try [options]
Runs a parse script on one payload the way driver-coap does, with no broker
and no platform, and prints the reply and each point as it would be published.

The configuration (one of):
  --start FILE         a start configuration, as the platform sends it
  --script FILE        a parse script, with
    --tags FILE        its table's data points (a JSON list, as in a start configuration)
    --devices ID,...   the table's devices (default: device-1)
    --table ID         the table's id (default: table)
The route:
  --url PATH           the CoAP path the device sends to (default: the only route, or
                       with --script /try); with --start, --table ID picks that table's
The payload (one of):
  --payload TEXT | --payload-file FILE | --payload-hex HEX
Further:
  --non                send it non-confirmable (no reply), as some devices do
  --config DIR         the driver's configuration (project, mq.type, script.timeout,
                       log.level, coap.*); without it the defaults (project "default", MQTT)
  --project ID         the project, part of every topic

Standard output: "publish <topic> <JSON>" per point, then "reply <code> <text>",
or "no reply: ...". Standard error: the driver's log lines. Exit status 0 when the
message was handled (a 2.xx reply, or a non-confirmable message), 1 when a device
would get an error or no reply, 2 for a usage error.
)";

struct Options {
  std::string start;
  std::string script;
  std::string tags;
  std::string devices = "device-1";
  std::string table;
  std::string url;
  std::optional<std::string> payload;
  bool non = false;
  std::string config;
  std::string project;
};

struct UsageError {
  std::string text;
};

errors::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Errorf("cannot read {}", path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

errors::Result<std::string> FromHex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\n' || c == '\t') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return errors::Errorf("--payload-hex: '{}' is not a hex digit", c);
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) return errors::New("--payload-hex: an odd number of hex digits");
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::variant<Options, UsageError> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    if (name == "-h" || name == "--help") return UsageError{""};
    if (!name.starts_with("--")) return UsageError{fmt::format("unexpected argument: {}", name)};
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "--non") {
      o.non = true;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return UsageError{fmt::format("{} needs a value", name)};
      value = args[++i];
    }
    auto read = [&](const std::string& path) -> std::optional<UsageError> {
      auto text = ReadFile(path);
      if (!text.ok()) return UsageError{text.error().message()};
      o.payload = std::move(*text);
      return std::nullopt;
    };
    if (name == "--start") {
      o.start = *value;
    } else if (name == "--script") {
      o.script = *value;
    } else if (name == "--tags") {
      o.tags = *value;
    } else if (name == "--devices") {
      o.devices = *value;
    } else if (name == "--table") {
      o.table = *value;
    } else if (name == "--url") {
      o.url = *value;
    } else if (name == "--payload") {
      o.payload = *value;
    } else if (name == "--payload-file") {
      if (auto bad = read(*value)) return *bad;
    } else if (name == "--payload-hex") {
      auto bytes = FromHex(*value);
      if (!bytes.ok()) return UsageError{bytes.error().message()};
      o.payload = std::move(*bytes);
    } else if (name == "--config") {
      o.config = *value;
    } else if (name == "--project") {
      o.project = *value;
    } else {
      return UsageError{fmt::format("unknown option: {}", name)};
    }
  }
  if (o.start.empty() == o.script.empty()) return UsageError{"give either --start or --script"};
  if (!o.script.empty() && o.tags.empty()) return UsageError{"--script needs --tags"};
  if (!o.payload) return UsageError{"give --payload, --payload-file or --payload-hex"};
  return o;
}

// The start configuration: the --start file, or one table made of the
// script, its data points and its devices.
errors::Result<std::string> StartConfig(const Options& o) {
  if (!o.start.empty()) return ReadFile(o.start);
  ASSIGN_OR_RETURN(std::string script, ReadFile(o.script));
  ASSIGN_OR_RETURN(std::string tags_text, ReadFile(o.tags));
  json tags = json::parse(tags_text, nullptr, false);
  if (!tags.is_array()) return errors::Errorf("{} is not a JSON list of data points", o.tags);
  json devices = json::array();
  std::stringstream ids(o.devices);
  for (std::string id; std::getline(ids, id, ',');) {
    // A device script that defines nothing: the table's script parses for
    // it (a device without any script is logged as an error).
    if (!id.empty()) devices.push_back({{"id", id}, {"device", {{"settings", {{"script", "// the table's script\n"}}}}}});
  }
  json start = {{"id", "driver-coap-try"},
                {"tables",
                 {{{"id", o.table.empty() ? "table" : o.table},
                   {"device",
                    {{"settings", {{"method", "POST"}, {"url", o.url.empty() ? "/try" : o.url}, {"script", script}}},
                     {"tags", tags}}},
                   {"devices", devices}}}}};
  return start.dump();
}

// The CoAP path to send to: --url, else the route of --table, else the only
// route of the configuration.
errors::Result<std::string> RoutePath(const Options& o, const models::Config& config) {
  if (!o.url.empty()) return o.url;
  if (!o.script.empty()) return std::string("/try");
  std::vector<std::string> urls;
  for (const models::Table& table : config.Tables) {
    const std::string& url = table.DeviceConfig.Settings.Url;
    if (!o.table.empty()) {
      if (table.Id == o.table) {
        if (url.empty()) return errors::Errorf("table {} has no url: give --url", o.table);
        return url;
      }
      continue;
    }
    if (!url.empty()) urls.push_back(url);
    for (const models::Device& device : table.Devices) {
      if (!device.DeviceConfig.Settings.Url.empty()) urls.push_back(device.DeviceConfig.Settings.Url);
    }
  }
  if (!o.table.empty()) return errors::Errorf("the start configuration has no table {}", o.table);
  if (urls.size() == 1) return urls[0];
  if (urls.empty()) return errors::New("the start configuration has no url: give --url");
  return errors::Errorf("the start configuration has {} routes: give --url or --table", urls.size());
}

// A queue that prints what would be published: "publish <topic> <payload>",
// the topic as the configured broker carries it (MQTT and Kafka join the
// parts with "/", RabbitMQ with "."; Kafka's topic is the first part and
// the rest its message key). Thread-safe.
class PrintingQueue final : public mq::MQ {
 public:
  explicit PrintingQueue(std::string type) : type_(std::move(type)) {}

  void Callback(std::shared_ptr<mq::Callback>) override {}
  errors::Error Consume(const context::Context&, const std::vector<std::string>&, int, mq::Handler) override {
    return errors::New("driver-coap-try subscribes to nothing");
  }
  errors::Error UnSubscription(const context::Context&, const std::vector<std::string>&) override {
    return errors::Error();
  }
  void Close() override {}

  errors::Error Publish(const context::Context&, const std::vector<std::string>& parts,
                        std::string_view payload) override {
    std::string topic;
    const std::string type = text::AsciiLower(type_);
    if (type == "rabbit") {
      topic = mq::JoinTopic(parts, mq::kRabbitSeparator);
    } else if (type == "kafka" && !parts.empty()) {
      topic = fmt::format("{} (key {})", parts[0],
                          mq::JoinTopic(std::vector<std::string>(parts.begin() + 1, parts.end()), mq::kKafkaSeparator));
    } else {
      topic = mq::JoinTopic(parts, mq::kMQTTSeparator);
    }
    std::string line = fmt::format("publish {} {}\n", topic, payload);
    concurrent::MutexLock l(&mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return errors::Error();
  }

 private:
  const std::string type_;
  concurrent::Mutex mu_;
};

// The device's side: a UDP socket on loopback that sends requests to the
// listener and reads its replies.
class Device {
 public:
  explicit Device(int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    std::random_device random;
    nextId_ = static_cast<uint16_t>(random());
    for (int i = 0; i < 4; ++i) token_.push_back(static_cast<char>(random()));
  }
  ~Device() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  // A request to `path` of `type` with `payload` and `options`.
  mycoap::Message Request(uint8_t type, const std::string& path, std::string payload,
                          std::vector<mycoap::Option> options = {}) {
    mycoap::Message m;
    m.type = type;
    m.code = mycoap::kPost;
    m.messageId = nextId_++;
    m.token = token_;
    std::stringstream segments(path);
    for (std::string segment; std::getline(segments, segment, '/');) {
      if (!segment.empty()) m.options.push_back({mycoap::kUriPath, segment});
    }
    for (mycoap::Option& option : options) m.options.push_back(std::move(option));
    m.payload = std::move(payload);
    return m;
  }

  errors::Error Send(const mycoap::Message& m) {
    ASSIGN_OR_RETURN(std::string bytes, mycoap::Encode(m));
    if (::send(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      return errors::Errorf("send: {}", std::strerror(errno));
    }
    return errors::Error();
  }

  // The reply to `m` (same message ID), or nothing within `limit`.
  std::optional<mycoap::Message> Exchange(const mycoap::Message& m, std::chrono::milliseconds limit) {
    if (!Send(m).ok()) return std::nullopt;
    return Await(m.messageId, limit);
  }

  // Sends `m` and waits until the listener has handled it: the reply to `m`,
  // or nothing when the handler gave none (or `limit` passed). With one
  // handler thread the listener takes a probe sent right after `m` only
  // once `m` is done; the probe's 4.04 (no route has a path that starts
  // with a NUL byte) follows any reply to `m`.
  std::optional<mycoap::Message> Handle(const mycoap::Message& m, std::chrono::milliseconds limit) {
    mycoap::Message probe = Request(mycoap::kConfirmable, "", "");
    probe.options = {{mycoap::kUriPath, std::string(1, '\0') + "driver-coap-try"}};
    if (!Send(m).ok() || !Send(probe).ok()) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + limit;
    std::optional<mycoap::Message> reply;
    while (auto next = Receive(until)) {
      if (next->messageId == probe.messageId) {
        handled_ = true;
        break;
      }
      if (next->messageId == m.messageId) reply = std::move(next);
    }
    return reply;
  }

  // Whether the last Handle saw its message handled within its limit.
  bool handled() const { return handled_; }

 private:
  std::optional<mycoap::Message> Await(uint16_t id, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (auto next = Receive(until)) {
      if (next->messageId == id) return next;
    }
    return std::nullopt;
  }

  // The next message that parses, or nothing by `until`.
  std::optional<mycoap::Message> Receive(std::chrono::steady_clock::time_point until) {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      std::string buffer(65536, '\0');
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0) return std::nullopt;
      buffer.resize(static_cast<size_t>(n));
      auto message = mycoap::Parse(buffer);
      if (message.ok()) return std::move(*message);
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  bool handled_ = false;
  uint16_t nextId_ = 0;
  std::string token_;
};

std::string CodeText(uint8_t code) { return fmt::format("{}.{:02}", code >> 5, code & 0x1f); }

// Sends `payload` to `path` as a device does: in one confirmable request, or
// in Block1 blocks of 1024 bytes when longer, and collects a reply that
// comes in Block2 blocks. The final reply, or nothing when none came (the
// script failed or its result did not decode).
std::optional<mycoap::Message> SendConfirmable(Device& device, const std::string& path, const std::string& payload,
                                               std::chrono::milliseconds limit) {
  constexpr mycoap::Block kBlock{0, false, 6};  // 1024 bytes
  std::optional<mycoap::Message> reply;
  if (payload.size() <= kBlock.size()) {
    reply = device.Handle(device.Request(mycoap::kConfirmable, path, payload), limit);
  } else {
    for (uint32_t num = 0; num * kBlock.size() < payload.size(); ++num) {
      mycoap::Block block{num, (num + 1) * kBlock.size() < payload.size(), kBlock.szx};
      std::vector<mycoap::Option> options{mycoap::BlockOption(mycoap::kBlock1, block)};
      if (num == 0) options.push_back(mycoap::UintOption(mycoap::kSize1, static_cast<uint32_t>(payload.size())));
      mycoap::Message request =
          device.Request(mycoap::kConfirmable, path, payload.substr(num * kBlock.size(), kBlock.size()), std::move(options));
      // The last block is the one the script runs on.
      reply = block.more ? device.Exchange(request, limit) : device.Handle(request, limit);
      if (!reply || !block.more || reply->code != mycoap::kContinue) break;
    }
  }
  if (!reply) return std::nullopt;
  // A long reply: the later blocks, from the reply the listener kept.
  std::string whole = reply->payload;
  for (uint32_t num = 1;; ++num) {
    const mycoap::Option* o = mycoap::FindOption(*reply, mycoap::kBlock2);
    std::optional<mycoap::Block> block = o != nullptr ? mycoap::ReadBlock(o->value) : std::nullopt;
    if (!block || !block->more) break;
    auto next = device.Exchange(
        device.Request(mycoap::kConfirmable, path, "", {mycoap::BlockOption(mycoap::kBlock2, {num, false, block->szx})}),
        limit);
    if (!next) return std::nullopt;
    whole += next->payload;
    reply = std::move(next);
  }
  reply->payload = std::move(whole);
  return reply;
}

[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Without the driver's teardown: nothing is left to deliver, and closing
  // the listener would only log its own closing.
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = ParseArgs(args);
  if (auto* bad = std::get_if<UsageError>(&parsed)) {
    if (!bad->text.empty()) std::fprintf(stderr, "driver-coap-try: %s\n\n", bad->text.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }
  const Options& o = std::get<Options>(parsed);

  // The process configuration: the driver's, or the defaults.
  std::vector<std::string> warnings;
  driver::Config cfg;
  if (!o.config.empty()) {
    auto loaded = driver::LoadConfig("driver-coap-try", {"--config=" + o.config}, driver::ProcessEnvironment(), &warnings);
    if (auto* failure = std::get_if<driver::StartupFailure>(&loaded)) {
      std::fprintf(stderr, "driver-coap-try: %s\n", failure->text.c_str());
      return 2;
    }
    cfg = std::get<driver::Config>(std::move(loaded));
  }
  if (!o.project.empty()) cfg.Project = o.project;
  if (cfg.Driver.ID.empty()) cfg.Driver.ID = "driver-coap";
  if (cfg.ServiceID.empty()) cfg.ServiceID = "try";
  // One handler thread: a message is handled completely before the next
  // one, which tells when a non-confirmable message is done.
  cfg.Coap.HandlerThreads = 1;
  // The payload goes over plain UDP on loopback: no secure endpoint, whatever
  // the configuration says (the route's handler treats keyed devices as the
  // driver does for a plain sender).
  cfg.Coap.PlainUdp = true;
  cfg.Coap.Dtls.Enabled = false;
  driver::Cfg = cfg;

  logger::Config log = cfg.Log;
  log.Format = "text";
  log.Output = "stderr";
  log.syslog = {fmt::format("{}-{}-{}", cfg.Project, cfg.ServiceID, cfg.Driver.ID), cfg.Project};
  logger::InitLogger(log);
  for (const std::string& warning : warnings) logger::Warnf("{}", warning);

  auto start = StartConfig(o);
  if (!start.ok()) {
    std::fprintf(stderr, "driver-coap-try: %s\n", start.error().message().c_str());
    return 2;
  }
  auto decoded = models::DecodeConfig(*start);
  if (!decoded.ok()) {
    std::printf("start failed: %s\n", decoded.error().message().c_str());
    Exit(1);
  }
  auto path = RoutePath(o, *decoded);
  if (!path.ok()) {
    std::fprintf(stderr, "driver-coap-try: %s\n", path.error().message().c_str());
    return 2;
  }
  if (o.non && o.payload->size() > 1024) {
    std::fprintf(stderr, "driver-coap-try: --non sends one datagram: the payload must be at most 1024 bytes\n");
    return 2;
  }

  // The driver, its routes served on a loopback port of its own, and the
  // application object over the printing queue.
  std::unique_ptr<driver::app> application = driver::app::WithQueue(std::make_unique<PrintingQueue>(cfg.MQ.Type));
  services::DriverOptions options = services::OptionsFrom(cfg);
  options.address = "127.0.0.1:0";
  auto coap = std::make_shared<services::CoapDriver>(options);
  context::Context ctx = logger::NewModuleContext(context::Context(), "启动驱动");
  if (errors::Error err = coap->Start(ctx, *application, *start); !err.ok()) {
    std::printf("start failed: %s\n", err.message().c_str());
    Exit(1);
  }
  const int port = coap->ListenPort();
  if (port == 0) {
    std::printf("no reply: the start configuration serves no routes (see the log lines above); a device gets none\n");
    Exit(1);
  }

  Device device(port);
  if (!device.ok()) {
    std::fprintf(stderr, "driver-coap-try: no loopback socket: %s\n", std::strerror(errno));
    Exit(1);
  }
  // Past the script's own time limit the call has failed anyway.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.Script.Timeout) +
                     std::chrono::seconds(cfg.Script.Timeout.count() > 0 ? 5 : 3600);
  if (o.non) {
    device.Handle(device.Request(mycoap::kNonConfirmable, *path, *o.payload), limit);
    if (!device.handled()) {
      std::printf("not handled within %s\n", driver::FormatDuration(limit).c_str());
      Exit(1);
    }
    std::printf("handled (non-confirmable: a device gets no reply)\n");
    Exit(0);
  }
  std::optional<mycoap::Message> reply = SendConfirmable(device, *path, *o.payload, limit);
  if (!reply && !device.handled()) {
    std::printf("no reply: the message was not handled within %s\n", driver::FormatDuration(limit).c_str());
    Exit(1);
  }
  if (!reply) {
    std::printf("no reply: a device would get no acknowledgement and send the message again (see the log lines above)\n");
    Exit(1);
  }
  std::string line = "reply " + CodeText(reply->code);
  if (!reply->payload.empty()) line += " " + reply->payload;
  std::printf("%s\n", line.c_str());
  Exit(reply->code >> 5 == 2 ? 0 : 1);
}
