/*
 * Checks how the process configuration is put together from flags, environment, file and defaults,
 * which values are refused or raised, and how the result is printed. Most tests write a file into
 * a temporary ConfigDir, load it through Load or MustLoad with an environment built by FakeEnv,
 * and compare fields, failure texts or warnings. Tests that need the warnings, or their own config
 * argument, call LoadConfig directly. The later tests cover the printed forms, the README's key
 * table, host lookup and concurrent replacement of the group id.
 */
#include "sdk/config/config.h"
#include "sdk/config/duration.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <cctype>
#include <sstream>
#include <set>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace driver {
namespace {

namespace fs = std::filesystem;

// A configuration directory with one file, removed at the end.
class ConfigDir {
 public:
  // The process id and the counter make the name distinct, so several directories can exist in one
  // test and test processes can run side by side. Without a file name the directory stays empty,
  // which the "no file" case relies on. The stream is a temporary, closed at the end of its
  // statement, so the content is on disk before a load begins.
  explicit ConfigDir(const std::string& file_name = "", const std::string& content = "") {
    dir_ = fs::temp_directory_path() / ("config-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    if (!file_name.empty()) std::ofstream(dir_ / file_name) << content;
  }
  // Removes the whole tree, including files a test added later through path(). A copied object
  // would remove the same directory, so the helpers take ConfigDir by reference.
  ~ConfigDir() { fs::remove_all(dir_); }
  std::string path() const { return dir_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
};

// The returned lookup owns the map, so it outlives the caller's variables and the tests do not
// depend on the real environment. A name that is missing gives nullopt, while one set to "" gives
// an empty string; the precedence test needs that difference.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::variant<Config, StartupFailure> Load(const ConfigDir& dir, std::vector<std::string> args,
                                          std::map<std::string, std::string> env = {}) {
  // The directory goes in front of the test's own arguments. At the end it would be taken as the
  // value of a trailing "--project", and the missing-value case could not fail as it should.
  args.insert(args.begin(), "--config=" + dir.path());
  return LoadConfig("driver-coap", args, FakeEnv(std::move(env)));
}

// For tests that expect success. The ASSERT macros need a function returning void, so a failure is
// recorded with ADD_FAILURE and a default Config is returned; the caller goes on, and its later
// comparisons then run against defaults.
Config MustLoad(const ConfigDir& dir, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  auto r = Load(dir, std::move(args), std::move(env));
  if (auto* f = std::get_if<StartupFailure>(&r)) {
    ADD_FAILURE() << f->text;
    return Config();
  }
  return std::get<Config>(std::move(r));
}

// The file gives only the driver's identity and the flag only the service id, so the other values
// compared here come from the defaults. A changed default has to be changed here too, as well as
// in the README table that a later test reads.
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
  // Both are optional, so that "not given" stays distinct from partition 0 and from false.
  EXPECT_FALSE(c.MQ.Kafka.Partition.has_value());
  EXPECT_FALSE(c.MQ.Kafka.AutoCommit.has_value());
  EXPECT_EQ(c.Script.Timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.Script.StartTimeout, std::chrono::seconds(60));
  EXPECT_EQ(c.Coap.Port, 5683);
  EXPECT_EQ(c.Coap.HandlerThreads, 0);  // one per CPU
  EXPECT_EQ(c.Coap.QueueLength, 1024u);
  EXPECT_EQ(c.Coap.ExchangeEntries, 100000u);
  EXPECT_EQ(c.Coap.MaxBodySize, 65536u);
  EXPECT_EQ(c.Coap.ReceiveBuffer, 4194304u);
  EXPECT_EQ(c.Coap.ExchangeBytes, 16777216u);
  // The two host names are only required to be present; their exact text is not fixed by this
  // test.
  EXPECT_FALSE(c.DriverGrpc.Host.empty());
  EXPECT_FALSE(c.MQ.MQTT.Host.empty());
}

// Compares the printed form of a loaded empty file with that of a Config built in place, line by
// line, so a default written a second time in the loader cannot drift from the one in the struct.
TEST(ConfigTest, AKeyNoSourceGivesKeepsTheRecordsOwnDefault) {
  ConfigDir dir("config.yaml", "");
  Config given;  // what the record declares
  std::istringstream loaded(EffectiveConfigText(MustLoad(dir, {})));
  std::istringstream declared(EffectiveConfigText(given));
  int keys = 0;
  for (std::string a, b; std::getline(loaded, a) && std::getline(declared, b); ++keys) EXPECT_EQ(a, b);
  // The loop ends with the shorter text and would pass without comparing a line if either were
  // empty; the count rules that out.
  EXPECT_GT(keys, 0);
}

// The file sets project to "r", and the rows take away one source after another: the flag gives
// "p", the environment "q", and the file is left with "r". The first two rows differ only in how
// the flag's value is attached, after a blank or after '='.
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
  // With no source left, the project falls back to the default of the flag table.
  ConfigDir empty("config.yaml", "");
  EXPECT_EQ(MustLoad(empty, {}).Project, "default");
  // Environment over file for a nested key, in the key's full upper-case path.
  Config c = MustLoad(dir, {}, {{"LOG.LEVEL", "7"}, {"LOG.FORMAT", "json"}});
  // The file says 3 and text, so both results must come from the environment. Level 7 is kept as
  // given although the named levels end at 5.
  EXPECT_EQ(c.Log.Level, 7u);
  EXPECT_EQ(c.Log.Format, "json");
}

// An environment variable counts only when its key is already known from elsewhere. DRIVER.ID is
// in the file, MQ.MQTT.HOST has a default and SERVICEID belongs to a flag, so these three are
// taken; DRIVER.NAME has none of these and is ignored.
TEST(ConfigTest, EnvironmentOnlyForKeysThatDefaultsFlagsOrFileContain) {
  ConfigDir dir("config.yaml", "driver:\n  id: driver-coap\n");
  Config c = MustLoad(dir, {}, {{"DRIVER.ID", "from-env"}, {"DRIVER.NAME", "ignored"},
                                {"MQ.MQTT.HOST", "broker"}, {"SERVICEID", "s-env"}});
  EXPECT_EQ(c.Driver.ID, "from-env");
  EXPECT_EQ(c.Driver.Name, "");
  EXPECT_EQ(c.MQ.MQTT.Host, "broker");
  EXPECT_EQ(c.ServiceID, "s-env");
  // The id is set by now, so it is the ignored name that makes the identity check fail.
  EXPECT_EQ(CheckIdentity(c).message(), "驱动id或name不能为空");
}

// Mixes letter cases within one path, as in "DRIVERGRPC" over "Health" over "REQUESTTIME", to show
// that every level is matched without regard to case, sections as well as the last part.
TEST(ConfigTest, KeysMatchWithoutRegardToCase) {
  ConfigDir dir("config.yaml",
                "DRIVERGRPC:\n  Health:\n    REQUESTTIME: 2s\n    retry: 0\nmq:\n  RABBIT:\n    vhost: /v\n"
                "  kafka:\n    GROUPID: g\n    partition: 3\n    autoCommit: 'false'\n    brokers: [a:1, b:2]\n"
                "ServiceId: s\n");
  Config c = MustLoad(dir, {});
  EXPECT_EQ(c.DriverGrpc.Health.RequestTime, std::chrono::seconds(2));
  // An explicit 0 must survive and not be mistaken for a missing key, whose default is 3.
  EXPECT_EQ(c.DriverGrpc.Health.Retry, 0);
  EXPECT_EQ(c.MQ.Rabbit.VHost, "/v");
  EXPECT_EQ(c.MQ.Kafka.GroupID, "g");
  EXPECT_EQ(c.MQ.Kafka.Partition, 3);
  // An optional compared with a plain value is unequal when it is empty, so this line also proves
  // that the quoted 'false' was converted and stored.
  EXPECT_EQ(c.MQ.Kafka.AutoCommit, false);
  EXPECT_EQ(c.MQ.Kafka.Brokers, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(c.ServiceID, "s");
}

TEST(ConfigTest, ValueConversion) {
  ConfigDir dir("config.yaml", "driverGrpc:\n  waitTime: 5\n  timeout: 1m30s\n  port: '9300'\nmq:\n  type: KAFKA\n");
  // An environment value is a single text, so a list is written there with commas; "x:1,y:2"
  // becomes two brokers.
  Config c = MustLoad(dir, {}, {{"MQ.KAFKA.BROKERS", "x:1,y:2"}});
  // A bare number in the file is nanoseconds: 5 ns, raised to the floor
  // of waits (WaitsBelowTheFloorAreRaised).
  EXPECT_EQ(c.DriverGrpc.WaitTime, std::chrono::milliseconds(100));
  EXPECT_EQ(c.DriverGrpc.Timeout, std::chrono::seconds(90));
  EXPECT_EQ(c.DriverGrpc.Port, 9300);  // text accepted for numbers
  // The type is checked without regard to case but kept as spelt, so code that reads it must
  // compare in the same way.
  EXPECT_EQ(c.MQ.Type, "KAFKA");
  EXPECT_EQ(c.MQ.Kafka.Brokers, (std::vector<std::string>{"x:1", "y:2"}));
}

// A bare number in the file is nanoseconds whatever its form; a fraction is
// dropped. (script.timeout has no floor, unlike the link's waits.)
TEST(ConfigTest, BareNumbersAsDurationsInTheFile) {
  // The value is put into the file without quotes, so YAML sees a number unless a unit follows.
  // 1.5 is cut to 1 ns, while "1.5s" is read as a duration and gives 1500 ms. -3 stays negative,
  // which shows that this key is not raised to a minimum.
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
    ConfigDir dir("config.yaml", "script:\n  timeout: " + c.yaml + "\n");
    EXPECT_EQ(MustLoad(dir, {}).Script.Timeout, c.want);
  }
}

// script.timeout, the time limit of a script run or call, from each source.
TEST(ConfigTest, CoapSettingsAndTheirRanges) {
  ConfigDir dir("config.yaml", "coap:\n  port: 15683\n  handlerThreads: 2\n  queueLength: 16\n");
  // The variable names a key that the file leaves out; it is accepted because the key has a
  // default.
  Config c = MustLoad(dir, {}, {{"COAP.EXCHANGEENTRIES", "10"}});
  EXPECT_EQ(c.Coap.Port, 15683);
  EXPECT_EQ(c.Coap.HandlerThreads, 2);
  EXPECT_EQ(c.Coap.QueueLength, 16u);
  EXPECT_EQ(c.Coap.ExchangeEntries, 10u);
  // 70000 lies above the highest port, and 1025 is one past the limit of 1024 threads.
  for (const char* bad : {"coap:\n  port: 70000\n", "coap:\n  handlerThreads: 1025\n"}) {
    SCOPED_TRACE(bad);
    ConfigDir out_of_range("config.yaml", bad);
    auto r = Load(out_of_range, {}, {});
    auto* f = std::get_if<StartupFailure>(&r);
    // get_if gives null when the load succeeded; ASSERT ends the test there, before the next line
    // reads through the pointer.
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->text.find("is out of range"), std::string::npos) << f->text;
  }
}

// The coaps settings: defaults, each source, and values refused with the
// key named.
TEST(ConfigTest, CoapDtlsSettings) {
  // An empty file shows the defaults: plain UDP and DTLS are both on, each with its own port.
  ConfigDir defaults("config.yaml", "");
  Config d = MustLoad(defaults, {});
  EXPECT_TRUE(d.Coap.PlainUdp);
  EXPECT_TRUE(d.Coap.Dtls.Enabled);
  EXPECT_EQ(d.Coap.Dtls.Port, 5684);
  EXPECT_EQ(d.Coap.Dtls.PskFile, "");
  EXPECT_EQ(d.Coap.Dtls.MaxSessions, 10000u);
  EXPECT_EQ(d.Coap.Dtls.IdleTimeout, std::chrono::minutes(10));
  EXPECT_EQ(d.Coap.Dtls.MaxHandshakes, 1000u);

  ConfigDir given("config.yaml",
                  "coap:\n  plainUdp: false\n  dtls:\n    port: 15684\n    pskFile: /etc/keys\n"
                  "    maxSessions: 50\n    idleTimeout: 90s\n    maxHandshakes: 7\n");
  // The file says 7 and the environment 8 for the same key, three levels deep; the other values
  // must still come from the file.
  Config c = MustLoad(given, {}, {{"COAP.DTLS.MAXHANDSHAKES", "8"}});
  EXPECT_FALSE(c.Coap.PlainUdp);
  EXPECT_TRUE(c.Coap.Dtls.Enabled);
  EXPECT_EQ(c.Coap.Dtls.Port, 15684);
  EXPECT_EQ(c.Coap.Dtls.PskFile, "/etc/keys");
  EXPECT_EQ(c.Coap.Dtls.MaxSessions, 50u);
  EXPECT_EQ(c.Coap.Dtls.IdleTimeout, std::chrono::seconds(90));
  EXPECT_EQ(c.Coap.Dtls.MaxHandshakes, 8u);  // the environment over the file
  ConfigDir empty("config.yaml", "");
  // The file does not mention the key, yet the environment sets it, because an empty default still
  // makes the key known.
  EXPECT_EQ(MustLoad(empty, {}, {{"COAP.DTLS.PSKFILE", "/run/keys"}}).Coap.Dtls.PskFile, "/run/keys");

  // The expected error is searched for inside the text, so some rows give only its beginning. The
  // last four rows belong together: turning off both plain UDP and DTLS is refused, from the file
  // and from the environment alike, while turning off either one alone loads.
  struct Case {
    const char* file;
    std::map<std::string, std::string> env;
    const char* error;  // empty: loads
  } const kCases[] = {
      {"coap:\n  dtls:\n    port: 70000\n", {}, "error decoding 'coap.dtls.port': 70000 is out of range"},
      {"coap:\n  dtls:\n    port: -1\n", {}, "error decoding 'coap.dtls.port': -1 is out of range"},
      {"", {{"COAP.DTLS.PORT", "65536"}}, "error decoding 'coap.dtls.port': 65536 is out of range"},
      {"coap:\n  dtls:\n    port: 0\n", {}, ""},  // the system's choice
      {"coap:\n  dtls:\n    maxSessions: 0\n", {}, "error decoding 'coap.dtls.maxSessions': 0 is out of range"},
      {"coap:\n  dtls:\n    maxHandshakes: 0\n", {}, "error decoding 'coap.dtls.maxHandshakes': 0 is out of range"},
      {"coap:\n  dtls:\n    idleTimeout: 500ms\n", {}, "error decoding 'coap.dtls.idleTimeout': 500ms is out of range"},
      {"coap:\n  dtls:\n    idleTimeout: soon\n", {}, "error decoding 'coap.dtls.idleTimeout'"},
      {"coap:\n  dtls:\n    enabled: maybe\n", {}, "error decoding 'coap.dtls.enabled': cannot parse \"maybe\" as a boolean"},
      {"coap:\n  plainUdp: 2\n", {}, "error decoding 'coap.plainUdp'"},
      {"coap:\n  plainUdp: false\n  dtls:\n    enabled: false\n", {},
       "error decoding 'coap.plainUdp': plain UDP and DTLS (coap.dtls.enabled) cannot both be off"},
      {"", {{"COAP.PLAINUDP", "false"}, {"COAP.DTLS.ENABLED", "false"}},
       "error decoding 'coap.plainUdp': plain UDP and DTLS (coap.dtls.enabled) cannot both be off"},
      {"coap:\n  dtls:\n    enabled: false\n", {}, ""},
      {"coap:\n  plainUdp: false\n", {}, ""},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.file);
    ConfigDir dir("config.yaml", k.file);
    auto r = Load(dir, {}, k.env);
    auto* f = std::get_if<StartupFailure>(&r);
    // The error is a char pointer, so it is wrapped to test its content; an empty one marks a row
    // that must load.
    if (std::string_view(k.error).empty()) {
      EXPECT_EQ(f, nullptr) << (f != nullptr ? f->text : "");
      continue;
    }
    ASSERT_NE(f, nullptr);
    // Status 1 stands for a bad file or value; errors on the command line end with 2, as the table
    // of failures further down shows.
    EXPECT_EQ(f->status, 1);
    EXPECT_NE(f->text.find(k.error), std::string::npos) << f->text;
  }
}

// Follows one key through default, file, mixed-case file and environment. "0s" has to stay 0,
// since zero turns the limit off; raising it to a minimum, as is done for the waits of the link,
// would switch the limit back on.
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
  // "soon" begins with no digit, so there is no number to read. Only the key's name is checked
  // here, not the reason that follows it.
  ConfigDir bad("config.yaml", "script:\n  timeout: soon\n");
  auto r = Load(bad, {});
  ASSERT_TRUE(std::holds_alternative<StartupFailure>(r));
  EXPECT_EQ(std::get<StartupFailure>(r).status, 1);
  EXPECT_NE(std::get<StartupFailure>(r).text.find("error decoding 'script.timeout'"), std::string::npos)
      << std::get<StartupFailure>(r).text;
}

// script.moduleFolders, where require may load module files from.
TEST(ConfigTest, ScriptModuleFolders) {
  // A given value replaces the default folder "." and is not added to it. A single text in the
  // file becomes a list of one, and the environment's text is split at commas.
  struct Case {
    const char* file;
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  } const kCases[] = {
      {"", {}, {"."}},
      {"script:\n  moduleFolders: [/srv/modules, lib]\n", {}, {"/srv/modules", "lib"}},
      {"script:\n  moduleFolders: /srv/modules\n", {}, {"/srv/modules"}},
      {"", {{"SCRIPT.MODULEFOLDERS", "/a,/b"}}, {"/a", "/b"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    ConfigDir dir("config.yaml", c.file);
    EXPECT_EQ(MustLoad(dir, {}, c.env).Script.ModuleFolders, c.want);
  }
}

// Pins the status and the beginning of the text for each kind of failed start. Errors on the
// command line and requests for help give status 2 and no date prefix; a missing or broken file
// and a value that cannot be decoded give status 1 with the prefix. A duration of 5 fails as text,
// from the environment or in quotes, though the same bare number in the file means nanoseconds.
TEST(ConfigTest, FailuresAndTheirExitStatus) {
  struct Case {
    std::string name;
    // An empty name makes ConfigDir write no file at all, which is not the same as an empty file:
    // that one loads with the defaults.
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
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the rest of the text.
    EXPECT_EQ(f->text.rfind(c.starts_with, 0), 0u) << f->text;
  }
}

// The field is unsigned, so the row with -1 checks that a negative number is refused and not
// wrapped into a large one. 2 is a real MQTT level but is refused as well.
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
    // Tests whether the optional holds a value, not the value itself: the rows expecting QoS 0
    // take this branch too.
    if (c.qos) {
      // The streamed text is evaluated only when the assertion fails, so std::get does not throw
      // when the variant holds a Config.
      ASSERT_TRUE(std::holds_alternative<Config>(r)) << std::get<StartupFailure>(r).text;
      EXPECT_EQ(std::get<Config>(r).MQ.MQTT.Qos, *c.qos);
      continue;
    }
    auto* f = std::get_if<StartupFailure>(&r);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->status, 1);
    EXPECT_EQ(f->text.rfind("配置解析错误:  error decoding 'mq.mqtt.qos'", 0), 0u) << f->text;
  }
  // The loop compares only the start of the message; this case fixes the whole sentence for a
  // number out of range.
  ConfigDir dir("config.yaml", "mq:\n  mqtt:\n    qos: 3\n");
  auto r = Load(dir, {});
  ASSERT_TRUE(std::holds_alternative<StartupFailure>(r));
  EXPECT_EQ(std::get<StartupFailure>(r).text,
            "配置解析错误:  error decoding 'mq.mqtt.qos': QoS 3 is not 0 or 1");
}

// Accepts a YAML boolean, quoted text and "1" from the environment, and refuses other words. The
// row "environment over file" turns a false in the file into true, so it cannot pass by way of the
// default.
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
    // As with QoS, this asks whether a result is expected at all; a row that expects false still
    // goes in here.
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
    // Each block has its own directory, removed at the closing brace, so the files of one case
    // cannot be found by the next.
    ConfigDir dir("config", "project: plain\n");
    EXPECT_EQ(MustLoad(dir, {}).Project, "plain");
  }
  {
    // Read as YAML whatever the extension; json comes before yaml.
    ConfigDir dir("config.json", "{\"project\": \"from-json\"}");
    // Adds rivals next to config.json, each with a different project, so the value that is loaded
    // tells which file was chosen. The plain "config" is there to show that a name with an
    // extension goes first.
    std::ofstream(fs::path(dir.path()) / "config.yaml") << "project: from-yaml\n";
    std::ofstream(fs::path(dir.path()) / "config") << "project: plain\n";
    EXPECT_EQ(MustLoad(dir, {}).Project, "from-json");
  }
  {
    // The .ini file must not be picked while a config.yml is present, even though its content
    // would be readable as YAML.
    ConfigDir dir("config.ini", "project: ini\n");
    std::ofstream(fs::path(dir.path()) / "config.yml") << "project: yml\n";
    EXPECT_EQ(MustLoad(dir, {}).Project, "yml");
  }
}

// BASE exists only in the injected lookup, so the path can be found only if the loader expands
// "${BASE}" through that lookup and not through the process environment. LoadConfig is called
// directly because Load would add a config argument that already holds the full path.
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
  // Built from the project, the service id and the driver id, joined by hyphens; the project is
  // the default here because no source gives one.
  EXPECT_EQ(c.Log.syslog.ServiceName, "default-s1-driver-coap");
  EXPECT_EQ(c.Log.syslog.ProjectId, "default");

  // The same file without the flag: the driver's identity is complete, so the missing service id
  // is what gets reported.
  Config no_service = MustLoad(dir, {});
  EXPECT_EQ(CheckIdentity(no_service).message(), "服务id不能为空");
}

// The two passwords differ, so one that slips through can be told from the other. The text is the
// single-line form; the form with one key per line is tested separately.
TEST(ConfigTest, MaskedTextHidesBothBrokerPasswords) {
  ConfigDir dir("config.yaml", "mq:\n  mqtt:\n    password: secret-one\n  rabbit:\n    password: secret-two\n");
  Config c = MustLoad(dir, {});
  std::string text = MaskedConfigText(c);
  EXPECT_EQ(text.find("secret-one"), std::string::npos);
  EXPECT_EQ(text.find("secret-two"), std::string::npos);
  EXPECT_NE(text.find("Password:******"), std::string::npos);
  // Durations are printed in their canonical form, where 600 s becomes 10 minutes and 0 seconds,
  // "10m0s".
  EXPECT_NE(text.find("WaitTime:5s Timeout:10m0s"), std::string::npos);
  // Fixes the order and spelling of the last sections, so renaming or moving a field there shows
  // up here. An unset optional prints as <nil> in this form and as null in the effective text.
  EXPECT_TRUE(text.ends_with("AutoCommit:<nil>}} Script:{Timeout:30s StartTimeout:1m0s} Coap:{Port:5683 HandlerThreads:0 QueueLength:1024 ReceiveBuffer:4194304 "
                             "ExchangeEntries:100000 ExchangeBytes:16777216 MaxBodySize:65536}}")) << text;
}

// Values outside their key's range stop the start with the key named.
TEST(ConfigTest, ValuesOutOfRangeNameTheKey) {
  struct Case {
    std::string content;
    std::map<std::string, std::string> env;
    std::string error;
  } const kCases[] = {
      {"coap:\n  queueLength: 0\n", {},
       "error decoding 'coap.queueLength': 0 is out of range (1 to 9223372036854775807)"},
      {"mq:\n  mqtt:\n    port: 99999\n", {}, "error decoding 'mq.mqtt.port': 99999 is out of range (1 to 65535)"},
      {"mq:\n  mqtt:\n    port: 0\n", {}, "error decoding 'mq.mqtt.port': 0 is out of range (1 to 65535)"},
      {"", {{"MQ.MQTT.PORT", "65536"}}, "error decoding 'mq.mqtt.port': 65536 is out of range (1 to 65535)"},
      {"mq:\n  rabbit:\n    port: -1\n", {}, "error decoding 'mq.rabbit.port': -1 is out of range (1 to 65535)"},
      {"driverGrpc:\n  port: 70000\n", {},
       "error decoding 'driverGrpc.port': 70000 is out of range (1 to 65535)"},
      {"coap:\n  port: 65536\n", {}, "error decoding 'coap.port': 65536 is out of range (0 to 65535)"},
      {"coap:\n  port: -1\n", {}, "error decoding 'coap.port': -1 is out of range (0 to 65535)"},
      {"coap:\n  handlerThreads: -1\n", {}, "error decoding 'coap.handlerThreads': -1 is out of range (0 to 1024)"},
      {"mq:\n  type: amqp\n", {}, "error decoding 'mq.type': \"amqp\" is not mqtt, rabbit or kafka"},
      {"", {{"MQ.KAFKA.BROKERS", "a:9092,b:0"}},
       "error decoding 'mq.kafka.brokers': the port of \"b:0\" is not a number from 1 to 65535"},
      {"mq:\n  kafka:\n    brokers: [\"[::1]:x\"]\n", {},
       "error decoding 'mq.kafka.brokers': the port of \"[::1]:x\" is not a number from 1 to 65535"},
  };
  for (const auto& c : kCases) {
    // Some rows have no file content, so the expected error is added to tell them apart in a
    // failure report.
    SCOPED_TRACE(c.content + c.error);
    ConfigDir dir("config.yaml", c.content);
    auto r = Load(dir, {}, c.env);
    auto* f = std::get_if<StartupFailure>(&r);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->status, 1);
    EXPECT_EQ(f->text, "配置解析错误:  " + c.error);
  }
  // The system chooses the CoAP port for 0 (the tests use it); brokers
  // without a port, or in brackets, are fine.
  ConfigDir dir("config.yaml",
                "coap:\n  port: 0\nmq:\n  type: Rabbit\n  kafka:\n    brokers: [k1, \"k2:9093\", \"[::1]:9094\"]\n");
  // The other side of the limits: values that look unusual but have to load, with the type and the
  // brokers kept exactly as written.
  Config c = MustLoad(dir, {});
  EXPECT_EQ(c.Coap.Port, 0);
  EXPECT_EQ(c.MQ.Type, "Rabbit");
  EXPECT_EQ(c.MQ.Kafka.Brokers, (std::vector<std::string>{"k1", "k2:9093", "[::1]:9094"}));
}

// A key of the file that the loader does not know is a warning that names
// it as the file spells it and the known key closest to it.
TEST(ConfigTest, UnknownKeysAreWarnedWithTheClosestKnownKey) {
  struct Case {
    std::string content;
    // A flat list read two at a time: the key as the file spells it, then the suggestion. Warnings
    // are expected in the order of the keys, not of the file: "DriverGrpc.WaitTme" comes before
    // "servceId" although the file has them the other way round. A plain value where a section
    // belongs, as in "mqtt: broker", counts as an unknown key.
    std::vector<std::string> unknown;  // {as spelt, closest}...
  } const kCases[] = {
      {"mq:\n  mqtt:\n    hots: broker\n", {"mq.mqtt.hots", "mq.mqtt.host"}},
      {"coap:\n  queueLenght: 5\n", {"coap.queueLenght", "coap.queueLength"}},
      {"servceId: s\nDriverGrpc:\n  WaitTme: 1s\n",
       {"DriverGrpc.WaitTme", "driverGrpc.waitTime", "servceId", "serviceId"}},
      {"mq:\n  mqtt: broker\n", {"mq.mqtt", "mq.type"}},
      // Known keys in any letter case, and an emptied section, are fine.
      {"DRIVERGRPC:\n  waittime: 1s\nlog:\n", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    ConfigDir dir("config.yaml", c.content);
    std::vector<std::string> warnings;
    // Load does not pass on warnings, so the loader is called directly with a place to put them.
    auto r = LoadConfig("driver-coap", {"--config=" + dir.path()}, FakeEnv({}), &warnings);
    ASSERT_TRUE(std::holds_alternative<Config>(r)) << std::get<StartupFailure>(r).text;
    std::vector<std::string> want;
    for (size_t i = 0; i + 1 < c.unknown.size(); i += 2) {
      want.push_back(fmt::format("unknown configuration key \"{}\" in {}/config.yaml is ignored; the closest "
                                 "known key is \"{}\"",
                                 c.unknown[i], dir.path(), c.unknown[i + 1]));
    }
    // Whole lists are compared, so a missing warning fails, and so does one too many. The last row
    // expects none.
    EXPECT_EQ(warnings, want);
  }
  // The misspelt key changes nothing: the default stays.
  ConfigDir dir("config.yaml", "mq:\n  mqtt:\n    hots: broker\n");
  EXPECT_EQ(MustLoad(dir, {}).MQ.MQTT.Host, "mqtt");
}

// Waits and deadlines of the link and the queue under 100 ms (a bare number
// in the file is nanoseconds) are raised to 100 ms with a warning that names
// the key.
TEST(ConfigTest, WaitsBelowTheFloorAreRaised) {
  // Covers bare nanoseconds, the environment, zero and a negative wait. The last row sits on the
  // border: 100000000 ns is exactly 100 ms, which is allowed, so no warning is expected.
  struct Case {
    std::string content;
    std::map<std::string, std::string> env;
    std::string warning;  // empty: none
  } const kCases[] = {
      {"driverGrpc:\n  waitTime: 5\n", {}, "driverGrpc.waitTime of 5ns is below 100ms and was raised to 100ms"},
      {"", {{"DRIVERGRPC.TIMEOUT", "1ms"}}, "driverGrpc.timeout of 1ms is below 100ms and was raised to 100ms"},
      {"driverGrpc:\n  health:\n    requestTime: 50ms\n", {},
       "driverGrpc.health.requestTime of 50ms is below 100ms and was raised to 100ms"},
      {"mq:\n  timeout: 0s\n", {}, "mq.timeout of 0s is below 100ms and was raised to 100ms"},
      {"driverGrpc:\n  waitTime: -1s\n", {}, "driverGrpc.waitTime of -1s is below 100ms and was raised to 100ms"},
      {"driverGrpc:\n  waitTime: 100ms\n  timeout: 1s\nmq:\n  timeout: 100000000\n", {}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content + c.warning);
    ConfigDir dir("config.yaml", c.content);
    std::vector<std::string> warnings;
    auto r = LoadConfig("driver-coap", {"--config=" + dir.path()}, FakeEnv(c.env), &warnings);
    ASSERT_TRUE(std::holds_alternative<Config>(r)) << std::get<StartupFailure>(r).text;
    const Config& cfg = std::get<Config>(r);
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    // All four durations are checked in every row, not just the one the row sets, so a key that
    // escapes the minimum is found wherever it is.
    for (auto d : {cfg.DriverGrpc.WaitTime, cfg.DriverGrpc.Timeout, cfg.DriverGrpc.Health.RequestTime, cfg.MQ.Timeout}) {
      EXPECT_GE(d, std::chrono::milliseconds(100));
    }
  }
}

// The README's table of keys names every key the loader knows, no other,
// with the default the loader applies.
TEST(ConfigTest, TheReadmeKeyTableAgreesWithTheLoader) {
  ConfigDir dir("config.yaml", "");
  // Built from an empty file, so every value in it is a default. The split is at the first ": ",
  // which leaves later colons, as in a host and port, inside the value.
  std::map<std::string, std::string> effective;  // key: value as the effective text shows it
  {
    std::istringstream lines(EffectiveConfigText(MustLoad(dir, {})));
    for (std::string line; std::getline(lines, line);) {
      const size_t colon = line.find(": ");
      if (colon != std::string::npos) effective[line.substr(0, colon)] = line.substr(colon + 2);
    }
  }
  // DRIVER_SOURCE_DIR has to be defined by the build as a string literal. If the file cannot be
  // opened, the text is empty and the search for the heading below fails the test.
  std::ifstream in(std::string(DRIVER_SOURCE_DIR) + "/README.md");
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t begin = readme.find("### Keys and defaults");
  ASSERT_NE(begin, std::string::npos) << "the README has no \"Keys and defaults\" section";
  // The section ends at the next line that starts with '#'. If there is none, end is npos and
  // substr stops at the end of the text.
  const size_t end = readme.find("\n#", begin + 1);
  std::istringstream table(readme.substr(begin, end - begin));
  // Rows: | `key` | type | default | meaning |
  const std::regex row(R"(^\| `([^`]+)` \| [^|]* \| ([^|]*) \|)");
  // Removes the given characters wherever they occur, not only at the ends.
  auto strip = [](std::string text, const std::string& chars) {
    std::erase_if(text, [&](char c) { return chars.find(c) != std::string::npos; });
    return text;
  };
  std::set<std::string> documented;
  for (std::string line; std::getline(table, line);) {
    std::smatch m;
    // The table's heading, its separator and ordinary prose do not have the shape of a row and are
    // passed over.
    if (!std::regex_search(line, m, row)) continue;
    const std::string key = m[1];
    const std::string shown = strip(m[2], "` ");
    // Recorded before any of the checks that leave the loop early, so masked and derived keys
    // still count as documented in the last loop.
    documented.insert(key);
    auto at = effective.find(key);
    if (at == effective.end()) {
      ADD_FAILURE() << "the README documents \"" << key << "\", which the loader does not know";
      continue;
    }
    std::string value = at->second;
    if (value == "\"******\"" || shown == "derived") continue;  // secrets; values made from others
    if (shown == "none" || shown == "empty") {
      EXPECT_EQ(value, "\"\"") << key;
    } else if (shown == "absent") {
      EXPECT_EQ(value, "null") << key;
    } else if (auto documented_duration = ParseDuration(shown); documented_duration.ok() && !shown.empty() &&
                                                                 std::isalpha(static_cast<unsigned char>(shown.back()))) {
      // Both sides are brought to the same form: a README entry of "1m" becomes "1m0s", as the
      // effective text prints it. The condition also asks for a letter at the end, because
      // ParseDuration accepts a plain "0", which has to be compared as a number below.
      EXPECT_EQ(FormatDuration(*documented_duration), value) << key;
    } else {
      // Quotes and brackets are taken off the printed value, so ["kafka:9092"] compares as
      // kafka:9092.
      EXPECT_EQ(strip(value, "\"[]"), shown) << key;
    }
  }
  // The opposite direction: the loop above finds keys that only the README has, this one finds
  // keys that only the loader has.
  for (const auto& [key, value] : effective) {
    EXPECT_TRUE(documented.contains(key)) << "the README's key table lacks \"" << key << "\"";
  }
}

// The effective configuration lists every key with its value, masks both
// passwords, and reads back as the same configuration.
TEST(ConfigTest, EffectiveTextListsEveryKeyAndReadsBack) {
  ConfigDir dir("config.yaml",
                "serviceId: s1\ndriver:\n  id: driver-coap\n  name: 'a \"quoted\" name'\nmq:\n  mqtt:\n"
                "    password: secret-one\n  rabbit:\n    password: secret-two\n  kafka:\n    partition: 3\n"
                "    brokers: [a:1, b:2]\ncoap:\n  queueLength: 16\n");
  // The group id comes from the environment here; the second load has no environment, so it can
  // get the value only from the printed text.
  Config c = MustLoad(dir, {}, {{"GROUPID", "g1"}});
  std::string text = EffectiveConfigText(c);
  EXPECT_EQ(text.find("secret-one"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-two"), std::string::npos) << text;
  for (const char* line : {"serviceId: \"s1\"\n", "groupId: \"g1\"\n", "driver.name: \"a \\\"quoted\\\" name\"\n",
                           "driverGrpc.waitTime: 5s\n", "driverGrpc.port: 9224\n", "mq.mqtt.password: \"******\"\n",
                           "mq.rabbit.password: \"******\"\n", "mq.kafka.brokers: [\"a:1\", \"b:2\"]\n",
                           "mq.kafka.partition: 3\n", "mq.kafka.autoCommit: null\n", "coap.queueLength: 16\n",
                           "coap.maxBodySize: 65536\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  size_t lines = std::count(text.begin(), text.end(), '\n');
  // Adding or removing a key changes this number, which has to be adjusted along with the README
  // table.
  EXPECT_EQ(lines, 66u) << text;  // every key

  ConfigDir again("config.yaml", text);
  std::vector<std::string> warnings;
  auto r = LoadConfig("driver-coap", {"--config=" + again.path()}, FakeEnv({}), &warnings);
  ASSERT_TRUE(std::holds_alternative<Config>(r)) << std::get<StartupFailure>(r).text;
  // No warnings means that every printed key is known to the loader and that no printed wait lies
  // below the minimum.
  EXPECT_EQ(warnings, std::vector<std::string>{});
  // Texts are compared, not structs. The second configuration holds the mask in place of the
  // passwords, and it prints the same way.
  EXPECT_EQ(EffectiveConfigText(std::get<Config>(r)), text);
}

// A host the process will connect to that does not resolve is reported with
// its key; only the broker of mq.type is looked up.
TEST(ConfigTest, UnresolvedHostsNameTheKey) {
  // Filled in by hand, without the loader, so each broker has a known outcome. Names under
  // .invalid are reserved and never resolve; the numeric addresses need no lookup by name.
  Config c;
  c.DriverGrpc.Host = "127.0.0.1";
  c.MQ.MQTT.Host = "no-such-host.invalid";
  c.MQ.Rabbit.Host = "localhost";
  c.MQ.Kafka.Brokers = {"127.0.0.1:9092", "[::1]:9093", "kafka-nowhere.invalid:9092"};
  // Only the type changes from row to row. With "rabbit" the bad MQTT and Kafka names stay in
  // place, and the empty result shows that they were not looked up. The Kafka row also shows that
  // the port is taken off before the lookup and that one bad broker among good ones is reported
  // alone.
  struct Case {
    std::string type;
    std::string key_and_host;  // empty: everything resolves
  } const kCases[] = {
      {"mqtt", "mq.mqtt.host \"no-such-host.invalid\" does not resolve: "},
      {"MQTT", "mq.mqtt.host \"no-such-host.invalid\" does not resolve: "},
      {"rabbit", ""},
      {"kafka", "mq.kafka.brokers \"kafka-nowhere.invalid\" does not resolve: "},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.type);
    c.MQ.Type = k.type;
    std::vector<std::string> found = UnresolvedHosts(c);
    if (k.key_and_host.empty()) {
      EXPECT_EQ(found, std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].rfind(k.key_and_host, 0), 0u) << found[0];
    // The resolver's wording differs between systems, so the test asks only that something follows
    // the prefix.
    EXPECT_GT(found[0].size(), k.key_and_host.size()) << "the resolver's reason";
  }
  // The loop leaves the type at kafka, so it is set back before the last check. An empty host gets
  // a message of its own.
  c.MQ.Type = "mqtt";
  c.DriverGrpc.Host = "";
  c.MQ.MQTT.Host = "localhost";
  EXPECT_EQ(UnresolvedHosts(c), std::vector<std::string>{"driverGrpc.host is empty: no host to connect to"});
}

// One thread replaces the text while another reads it. Both values have the same length and differ
// only in their tail, so a read that caught half of a change would give a mixture that matches
// none of the permitted texts. "g1" is permitted too, because reading may begin before the first
// Set.
TEST(ConfigTest, GroupIdIsReplacedWhole) {
  AtomicText group("g1");
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i) group.Set(i % 2 ? "group-aaaaaaaa" : "group-bbbbbbbb");
  });
  for (int i = 0; i < 1000; ++i) {
    std::string v = group.Get();
    // EXPECT and not ASSERT: an early return would skip the join, and destroying a thread that is
    // still joinable ends the process.
    EXPECT_TRUE(v == "g1" || v == "group-aaaaaaaa" || v == "group-bbbbbbbb") << v;
  }
  writer.join();
}

}  // namespace
}  // namespace driver
