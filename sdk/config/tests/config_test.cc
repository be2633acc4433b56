#include "sdk/config/config.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace driver {
namespace {

namespace fs = std::filesystem;

// A configuration directory with one file, removed at the end.
class ConfigDir {
 public:
  explicit ConfigDir(const std::string& file_name = "", const std::string& content = "") {
    dir_ = fs::temp_directory_path() / ("config-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    if (!file_name.empty()) std::ofstream(dir_ / file_name) << content;
  }
  ~ConfigDir() { fs::remove_all(dir_); }
  std::string path() const { return dir_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
};

EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::variant<Config, StartupFailure> Load(const ConfigDir& dir, std::vector<std::string> args,
                                          std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), "--config=" + dir.path());
  return LoadConfig("driver-coap", args, FakeEnv(std::move(env)));
}

Config MustLoad(const ConfigDir& dir, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  auto r = Load(dir, std::move(args), std::move(env));
  if (auto* f = std::get_if<StartupFailure>(&r)) {
    ADD_FAILURE() << f->text;
    return Config();
  }
  return std::get<Config>(std::move(r));
}

TEST(ConfigTest, DefaultsFillEveryKey) {
  ConfigDir dir("config.yaml", "driver:\n  id: driver-coap\n  name: x\n");
  Config c = MustLoad(dir, {"--serviceId", "s1"});
  EXPECT_EQ(c.ServiceID, "s1");
  EXPECT_EQ(c.GroupID.Get(), "");
  EXPECT_EQ(c.Project, "default");
  EXPECT_EQ(c.DriverGrpc.Port, 9224);
  EXPECT_EQ(c.DriverGrpc.Health.RequestTime, std::chrono::seconds(10));
  EXPECT_EQ(c.DriverGrpc.Health.Retry, 3);
  EXPECT_EQ(c.DriverGrpc.WaitTime, std::chrono::seconds(5));
  EXPECT_EQ(c.DriverGrpc.Timeout, std::chrono::seconds(600));
  EXPECT_EQ(c.Log.Level, 4u);
  EXPECT_EQ(c.Log.Format, "json");
  EXPECT_EQ(c.Log.Output, "stdout");
  EXPECT_EQ(c.MQ.Type, "mqtt");
  EXPECT_EQ(c.MQ.Timeout, std::chrono::seconds(60));
  EXPECT_EQ(c.MQ.MQTT.Port, 1883);
  EXPECT_EQ(c.MQ.MQTT.Username, "admin");
  EXPECT_EQ(c.MQ.MQTT.KeepAlive, 60u);
  EXPECT_EQ(c.MQ.MQTT.MaxBufferedMessages, 10000u);
  EXPECT_EQ(c.MQ.MQTT.Qos, 0u);
  EXPECT_EQ(c.MQ.Rabbit.Port, 5672);
  EXPECT_FALSE(c.MQ.Rabbit.Confirm);
  EXPECT_EQ(c.MQ.Kafka.Brokers, std::vector<std::string>{"kafka:9092"});
  EXPECT_FALSE(c.MQ.Kafka.Partition.has_value());
  EXPECT_FALSE(c.MQ.Kafka.AutoCommit.has_value());
  EXPECT_EQ(c.Script.Timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.Script.StartTimeout, std::chrono::seconds(60));
  EXPECT_EQ(c.Coap.Port, 5683);
  EXPECT_EQ(c.Coap.HandlerThreads, 4);
  EXPECT_EQ(c.Coap.QueueLength, 1024u);
  EXPECT_EQ(c.Coap.ExchangeEntries, 100000u);
  EXPECT_EQ(c.Coap.MaxBodySize, 65536u);
  EXPECT_EQ(c.Coap.ReceiveBuffer, 4194304u);
  EXPECT_EQ(c.Coap.ExchangeBytes, 16777216u);
  EXPECT_FALSE(c.DriverGrpc.Host.empty());
  EXPECT_FALSE(c.MQ.MQTT.Host.empty());
}

TEST(ConfigTest, PrecedenceFlagOverEnvironmentOverFileOverDefault) {
  ConfigDir dir("config.yaml", "project: r\nlog:\n  format: text\n  level: 3\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string project;
  } const kCases[] = {
      {{"--project", "p"}, {{"PROJECT", "q"}}, "p"},
      {{"--project=p"}, {{"PROJECT", "q"}}, "p"},
      {{}, {{"PROJECT", "q"}}, "q"},
      {{}, {{"PROJECT", ""}}, "r"},  // empty counts as unset
      {{}, {}, "r"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.project);
    EXPECT_EQ(MustLoad(dir, c.args, c.env).Project, c.project);
  }
  ConfigDir empty("config.yaml", "");
  EXPECT_EQ(MustLoad(empty, {}).Project, "default");
  // Environment over file for a nested key, in the key's full upper-case path.
  Config c = MustLoad(dir, {}, {{"LOG.LEVEL", "7"}, {"LOG.FORMAT", "json"}});
  EXPECT_EQ(c.Log.Level, 7u);
  EXPECT_EQ(c.Log.Format, "json");
}

TEST(ConfigTest, EnvironmentOnlyForKeysThatDefaultsFlagsOrFileContain) {
  ConfigDir dir("config.yaml", "driver:\n  id: driver-coap\n");
  Config c = MustLoad(dir, {}, {{"DRIVER.ID", "from-env"}, {"DRIVER.NAME", "ignored"},
                                {"MQ.MQTT.HOST", "broker"}, {"SERVICEID", "s-env"}});
  EXPECT_EQ(c.Driver.ID, "from-env");
  EXPECT_EQ(c.Driver.Name, "");
  EXPECT_EQ(c.MQ.MQTT.Host, "broker");
  EXPECT_EQ(c.ServiceID, "s-env");
  EXPECT_EQ(CheckIdentity(c).message(), "驱动id或name不能为空");
}

TEST(ConfigTest, KeysMatchWithoutRegardToCase) {
  ConfigDir dir("config.yaml",
                "DRIVERGRPC:\n  Health:\n    REQUESTTIME: 2s\n    retry: 0\nmq:\n  RABBIT:\n    vhost: /v\n"
                "  kafka:\n    GROUPID: g\n    partition: 3\n    autoCommit: 'false'\n    brokers: [a:1, b:2]\n"
                "ServiceId: s\n");
  Config c = MustLoad(dir, {});
  EXPECT_EQ(c.DriverGrpc.Health.RequestTime, std::chrono::seconds(2));
  EXPECT_EQ(c.DriverGrpc.Health.Retry, 0);
  EXPECT_EQ(c.MQ.Rabbit.VHost, "/v");
  EXPECT_EQ(c.MQ.Kafka.GroupID, "g");
  EXPECT_EQ(c.MQ.Kafka.Partition, 3);
  EXPECT_EQ(c.MQ.Kafka.AutoCommit, false);
  EXPECT_EQ(c.MQ.Kafka.Brokers, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(c.ServiceID, "s");
}

TEST(ConfigTest, ValueConversion) {
  ConfigDir dir("config.yaml", "driverGrpc:\n  waitTime: 5\n  timeout: 1m30s\n  port: '9300'\nmq:\n  type: KAFKA\n");
  Config c = MustLoad(dir, {}, {{"MQ.KAFKA.BROKERS", "x:1,y:2"}});
  EXPECT_EQ(c.DriverGrpc.WaitTime, std::chrono::nanoseconds(5));  // bare number in the file: nanoseconds
  EXPECT_EQ(c.DriverGrpc.Timeout, std::chrono::seconds(90));
  EXPECT_EQ(c.DriverGrpc.Port, 9300);  // text accepted for numbers
  EXPECT_EQ(c.MQ.Type, "KAFKA");
  EXPECT_EQ(c.MQ.Kafka.Brokers, (std::vector<std::string>{"x:1", "y:2"}));
}

// A bare number in the file is nanoseconds whatever its form; a fraction is
// dropped.
TEST(ConfigTest, BareNumbersAsDurationsInTheFile) {
  struct Case {
    std::string yaml;
    std::chrono::nanoseconds want;
  } const kCases[] = {
      {"1.5", std::chrono::nanoseconds(1)},
      {"2.0", std::chrono::nanoseconds(2)},
      {"1e9", std::chrono::seconds(1)},
      {"-3", std::chrono::nanoseconds(-3)},
      {"1.5s", std::chrono::milliseconds(1500)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.yaml);
    ConfigDir dir("config.yaml", "driverGrpc:\n  waitTime: " + c.yaml + "\n");
    EXPECT_EQ(MustLoad(dir, {}).DriverGrpc.WaitTime, c.want);
  }
}

// script.timeout, the time limit of a script run or call, from each source.
TEST(ConfigTest, CoapSettingsAndTheirRanges) {
  ConfigDir dir("config.yaml", "coap:\n  port: 15683\n  handlerThreads: 2\n  queueLength: 16\n");
  Config c = MustLoad(dir, {}, {{"COAP.EXCHANGEENTRIES", "10"}});
  EXPECT_EQ(c.Coap.Port, 15683);
  EXPECT_EQ(c.Coap.HandlerThreads, 2);
  EXPECT_EQ(c.Coap.QueueLength, 16u);
  EXPECT_EQ(c.Coap.ExchangeEntries, 10u);
  for (const char* bad : {"coap:\n  port: 70000\n", "coap:\n  handlerThreads: 0\n"}) {
    SCOPED_TRACE(bad);
    ConfigDir out_of_range("config.yaml", bad);
    auto r = Load(out_of_range, {}, {});
    auto* f = std::get_if<StartupFailure>(&r);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->text.find("is out of range"), std::string::npos) << f->text;
  }
}

TEST(ConfigTest, ScriptTimeout) {
  struct Case {
    const char* file;
    std::map<std::string, std::string> env;
    std::chrono::nanoseconds want;
  } const kCases[] = {
      {"", {}, std::chrono::seconds(30)},
      {"script:\n  timeout: 1500ms\n", {}, std::chrono::milliseconds(1500)},
      {"Script:\n  TIMEOUT: 2m\n", {}, std::chrono::minutes(2)},
      {"script:\n  timeout: 0s\n", {}, std::chrono::seconds(0)},  // the limit off
      {"script:\n  timeout: 1500ms\n", {{"SCRIPT.TIMEOUT", "5s"}}, std::chrono::seconds(5)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    ConfigDir dir("config.yaml", c.file);
    EXPECT_EQ(MustLoad(dir, {}, c.env).Script.Timeout, c.want);
  }
  ConfigDir bad("config.yaml", "script:\n  timeout: soon\n");
  auto r = Load(bad, {});
  ASSERT_TRUE(std::holds_alternative<StartupFailure>(r));
  EXPECT_EQ(std::get<StartupFailure>(r).status, 1);
  EXPECT_NE(std::get<StartupFailure>(r).text.find("error decoding 'script.timeout'"), std::string::npos)
      << std::get<StartupFailure>(r).text;
}

TEST(ConfigTest, FailuresAndTheirExitStatus) {
  struct Case {
    std::string name;
    std::string file_name;
    std::string content;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    bool date_prefix;
    std::string starts_with;
  } const kCases[] = {
      {"unknown flag", "config.yaml", "", {"--bogus=1"}, {}, 2, false, "flag provided but not defined: --bogus"},
      {"missing value", "config.yaml", "", {"--project"}, {}, 2, false, "flag needs an argument: --project"},
      {"help", "config.yaml", "", {"-h"}, {}, 2, false, "Usage of driver-coap:"},
      {"long help", "config.yaml", "", {"--help"}, {}, 2, false, "Usage of driver-coap:"},
      {"single hyphen", "config.yaml", "", {"-project=x"}, {}, 2, false, "bad flag syntax: -project=x"},
      {"no file", "", "", {"--serviceId=s"}, {{"SERVICEID", "s"}}, 1, true, "读取配置错误, Config File \"config\" Not Found"},
      {"bad yaml", "config.yaml", "a: [1, 2\n", {}, {}, 1, true, "读取配置错误, While parsing config:"},
      {"env bare duration", "config.yaml", "", {}, {{"DRIVERGRPC.WAITTIME", "5"}}, 1, true,
       "配置解析错误:  error decoding 'driverGrpc.waitTime': time: missing unit in duration \"5\""},
      {"file quoted duration", "config.yaml", "driverGrpc:\n  waitTime: '5'\n", {}, {}, 1, true,
       "配置解析错误:  error decoding 'driverGrpc.waitTime': time: missing unit in duration \"5\""},
      {"bad number", "config.yaml", "log:\n  level: high\n", {}, {}, 1, true,
       "配置解析错误:  error decoding 'log.level'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ConfigDir dir(c.file_name, c.content);
    auto r = Load(dir, c.args, c.env);
    auto* f = std::get_if<StartupFailure>(&r);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->status, c.status);
    EXPECT_EQ(f->date_prefix, c.date_prefix);
    EXPECT_EQ(f->text.rfind(c.starts_with, 0), 0u) << f->text;
  }
}

TEST(ConfigTest, MqttQosIsZeroOrOne) {
  struct Case {
    std::string name;
    std::string content;
    std::map<std::string, std::string> env;
    std::optional<uint64_t> qos;  // nothing: start-up fails
  } const kCases[] = {
      {"default", "", {}, 0},
      {"file 1", "mq:\n  mqtt:\n    qos: 1\n", {}, 1},
      {"file 0", "mq:\n  mqtt:\n    QOS: 0\n", {}, 0},
      {"environment", "", {{"MQ.MQTT.QOS", "1"}}, 1},
      {"two", "mq:\n  mqtt:\n    qos: 2\n", {}, std::nullopt},
      {"negative", "", {{"MQ.MQTT.QOS", "-1"}}, std::nullopt},
      {"text", "mq:\n  mqtt:\n    qos: once\n", {}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ConfigDir dir("config.yaml", c.content);
    auto r = Load(dir, {}, c.env);
    if (c.qos) {
      ASSERT_TRUE(std::holds_alternative<Config>(r)) << std::get<StartupFailure>(r).text;
      EXPECT_EQ(std::get<Config>(r).MQ.MQTT.Qos, *c.qos);
      continue;
    }
    auto* f = std::get_if<StartupFailure>(&r);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->status, 1);
    EXPECT_EQ(f->text.rfind("配置解析错误:  error decoding 'mq.mqtt.qos'", 0), 0u) << f->text;
  }
  ConfigDir dir("config.yaml", "mq:\n  mqtt:\n    qos: 3\n");
  auto r = Load(dir, {});
  ASSERT_TRUE(std::holds_alternative<StartupFailure>(r));
  EXPECT_EQ(std::get<StartupFailure>(r).text,
            "配置解析错误:  error decoding 'mq.mqtt.qos': QoS 3 is not 0 or 1");
}

TEST(ConfigTest, RabbitConfirmIsABooleanOffByDefault) {
  struct Case {
    std::string name;
    std::string content;
    std::map<std::string, std::string> env;
    std::optional<bool> confirm;  // nothing: start-up fails
  } const kCases[] = {
      {"default", "", {}, false},
      {"file", "mq:\n  rabbit:\n    confirm: true\n", {}, true},
      {"file, any letter case in the key", "mq:\n  rabbit:\n    CONFIRM: 'false'\n", {}, false},
      {"environment over file", "mq:\n  rabbit:\n    confirm: false\n", {{"MQ.RABBIT.CONFIRM", "1"}}, true},
      {"not a boolean", "mq:\n  rabbit:\n    confirm: yes please\n", {}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ConfigDir dir("config.yaml", c.content);
    auto r = Load(dir, {}, c.env);
    if (c.confirm) {
      ASSERT_TRUE(std::holds_alternative<Config>(r)) << std::get<StartupFailure>(r).text;
      EXPECT_EQ(std::get<Config>(r).MQ.Rabbit.Confirm, *c.confirm);
      continue;
    }
    auto* f = std::get_if<StartupFailure>(&r);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->status, 1);
    EXPECT_EQ(f->text.rfind("配置解析错误:  error decoding 'mq.rabbit.confirm'", 0), 0u) << f->text;
  }
}

TEST(ConfigTest, FileSearchOrderAndExtensionlessFallback) {
  {
    ConfigDir dir("config", "project: plain\n");
    EXPECT_EQ(MustLoad(dir, {}).Project, "plain");
  }
  {
    // Read as YAML whatever the extension; json comes before yaml.
    ConfigDir dir("config.json", "{\"project\": \"from-json\"}");
    std::ofstream(fs::path(dir.path()) / "config.yaml") << "project: from-yaml\n";
    std::ofstream(fs::path(dir.path()) / "config") << "project: plain\n";
    EXPECT_EQ(MustLoad(dir, {}).Project, "from-json");
  }
  {
    ConfigDir dir("config.ini", "project: ini\n");
    std::ofstream(fs::path(dir.path()) / "config.yml") << "project: yml\n";
    EXPECT_EQ(MustLoad(dir, {}).Project, "yml");
  }
}

TEST(ConfigTest, ConfigDirectoryExpandsEnvironmentVariables) {
  ConfigDir dir("config.yaml", "project: expanded\n");
  fs::path p(dir.path());
  auto r = LoadConfig("driver-coap", {"--config=${BASE}/" + p.filename().string()},
                      FakeEnv({{"BASE", p.parent_path().string()}}));
  ASSERT_TRUE(std::holds_alternative<Config>(r));
  EXPECT_EQ(std::get<Config>(r).Project, "expanded");
}

TEST(ConfigTest, IdentityChecksAndDerivedLogIdentity) {
  ConfigDir dir("config.yaml", "driver:\n  id: driver-coap\n  name: x\n");
  Config c = MustLoad(dir, {"--serviceId", "s1"});
  ASSERT_TRUE(CheckIdentity(c).ok());
  EXPECT_EQ(c.Log.syslog.ServiceName, "default-s1-driver-coap");
  EXPECT_EQ(c.Log.syslog.ProjectId, "default");

  Config no_service = MustLoad(dir, {});
  EXPECT_EQ(CheckIdentity(no_service).message(), "服务id不能为空");
}

TEST(ConfigTest, MaskedTextHidesBothBrokerPasswords) {
  ConfigDir dir("config.yaml", "mq:\n  mqtt:\n    password: secret-one\n  rabbit:\n    password: secret-two\n");
  Config c = MustLoad(dir, {});
  std::string text = MaskedConfigText(c);
  EXPECT_EQ(text.find("secret-one"), std::string::npos);
  EXPECT_EQ(text.find("secret-two"), std::string::npos);
  EXPECT_NE(text.find("Password:******"), std::string::npos);
  EXPECT_NE(text.find("WaitTime:5s Timeout:10m0s"), std::string::npos);
  EXPECT_TRUE(text.ends_with("AutoCommit:<nil>}} Script:{Timeout:30s StartTimeout:1m0s} Coap:{Port:5683 HandlerThreads:4 QueueLength:1024 ReceiveBuffer:4194304 "
                             "ExchangeEntries:100000 ExchangeBytes:16777216 MaxBodySize:65536}}")) << text;
}

TEST(ConfigTest, GroupIdIsReplacedWhole) {
  AtomicText group("g1");
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i) group.Set(i % 2 ? "group-aaaaaaaa" : "group-bbbbbbbb");
  });
  for (int i = 0; i < 1000; ++i) {
    std::string v = group.Get();
    EXPECT_TRUE(v == "g1" || v == "group-aaaaaaaa" || v == "group-bbbbbbbb") << v;
  }
  writer.join();
}

}  // namespace
}  // namespace driver
