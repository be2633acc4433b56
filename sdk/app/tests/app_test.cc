// The application object against a real Mosquitto (started by the test
// script) and the platform simulator in process: what reaches the broker is
// checked byte for byte.

#include "sdk/app/application.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "sdk/logger/logger.h"
#include "tests/support/eventually.h"
#include "tools/simulator/simulator.h"

namespace driver {
namespace {

using namespace std::chrono_literals;

// One publication as it arrived, kept whole so that a test can compare the payload's text exactly.
struct Message {
  std::string topic;
  std::string payload;
};

// Everything published on the broker, as a subscriber sees it.
class Subscriber {
 public:
  // Subscribes to "#", MQTT's wildcard for topics at every level. A constructor cannot return an
  // error, so a failure is recorded through EXPECT and the object stays usable: Next then simply
  // times out.
  explicit Subscriber(const mq::Config& config) {
    auto queue = mq::NewMQ(config);  // one per test process
    EXPECT_TRUE(queue.ok()) << queue.error().message();
    // queue_ stays null here, which is why the destructor tests it before closing.
    if (!queue.ok()) return;
    queue_ = std::move(*queue);
    auto err = queue_->Consume(context::Context(), {"#"}, -1,
                                  [this](const std::string& topic, const std::vector<std::string>&,
                                         const std::string& payload) {
                                    // The list is shared with the thread that calls Next, which
                                    // waits on this same mutex. Appending under the lock is what
                                    // lets a waiting Next see the new message.
                                    concurrent::MutexLock l(&mu_);
                                    messages_.push_back({topic, payload});
                                  });
    EXPECT_TRUE(err.ok()) << err.message();
  }
  ~Subscriber() {
    // The handler given to Consume captures `this`. Members are destroyed in reverse order, so
    // messages_ and mu_ would go before queue_; closing the queue here comes before either of them
    // is gone.
    if (queue_) queue_->Close();
  }

  // The next message on `topic` (skipping others), or nothing after a while.
  std::optional<std::string> Next(const std::string& topic, std::chrono::milliseconds limit = 5s) {
    // Messages are taken oldest first for each topic and removed, so calling again with the same
    // topic gives the one after. Skipped messages of other topics stay in the list for later
    // calls.
    concurrent::MutexLock l(&mu_);
    std::optional<std::string> found;
    // Runs with mu_ held, as the condition of the wait below. It takes the match out of the list
    // itself, so no second search is needed once the wait ends.
    auto arrived = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      for (size_t i = 0; i < messages_.size(); ++i) {
        if (messages_[i].topic == topic) {
          found = messages_[i].payload;
          // The erase shifts the later messages and makes `i` stale, so the search must end here.
          // The cast only turns the index into the signed offset an iterator takes.
          messages_.erase(messages_.begin() + static_cast<long>(i));
          return true;
        }
      }
      return false;
    };
    // Ends at once if the message has already arrived. The wait's own result is not needed: after
    // a timeout `found` is still empty.
    mu_.AwaitWithTimeout(concurrent::Condition(&arrived), limit);
    return found;
  }

 private:
  std::unique_ptr<mq::MQ> queue_;
  concurrent::Mutex mu_;
  std::vector<Message> messages_ ABSL_GUARDED_BY(mu_);
};

// A driver that does nothing; the tests write through the App directly.
class IdleDriver : public Driver {
 public:
  errors::Result<entity::Dynamic> BatchRun(const context::Context&, App&, const entity::BatchCommand&) override { return entity::Dynamic(); }
  errors::Result<entity::Dynamic> Debug(const context::Context&, App&, const entity::Bytes&) override { return entity::Dynamic(); }
  errors::Result<entity::Dynamic> HttpProxy(const context::Context&, App&, const std::string&, const HeaderMap&, const entity::Bytes&) override { return entity::Dynamic(); }
  errors::Result<entity::Dynamic> Run(const context::Context&, App&, const entity::Command&) override { return entity::Dynamic(); }
  errors::Result<std::string> Schema(const context::Context&, App&) override { return std::string(); }
  errors::Error Start(const context::Context&, App&, const std::string&) override { return errors::Error(); }
  errors::Result<entity::Dynamic> WriteTag(const context::Context&, App&, const entity::Command&) override { return entity::Dynamic(); }
  errors::Error Stop(const context::Context&, App&) override {
    // Counted, and answered with an error on purpose: ShutdownStopsTheDriverAndLogsItsError checks
    // both the number of calls and that this text reaches the log.
    stops++;
    return errors::New("already stopped");
  }
  // Atomic so that a test can read the count whichever thread calls Stop.
  std::atomic<int> stops{0};
};

// Host and port are both required; without either the result is empty and SetUp skips the test.
// User and password are optional and become empty text when unset.
std::optional<mq::Config> BrokerFromEnvironment() {
  const char* host = std::getenv("DRIVER_TEST_MQTT_HOST");
  const char* port = std::getenv("DRIVER_TEST_MQTT_PORT");
  if (host == nullptr || port == nullptr) return std::nullopt;
  mq::Config c;
  c.Type = "mqtt";
  c.Timeout = 10s;
  c.MQTT.Host = host;
  c.MQTT.Port = std::atoi(port);
  // A std::string must not be built from a null pointer, hence the test before the value is used.
  c.MQTT.Username = std::getenv("DRIVER_TEST_MQTT_USER") ? std::getenv("DRIVER_TEST_MQTT_USER") : "";
  c.MQTT.Password = std::getenv("DRIVER_TEST_MQTT_PASSWORD") ? std::getenv("DRIVER_TEST_MQTT_PASSWORD") : "";
  c.MQTT.MaxBufferedMessages = 1000;
  return c;
}

// Only the tag's id is set; scaling, rounding and range rules stay at the tag's defaults, so tests
// that need them build their own tag.
entity::Field MakeField(const std::string& id, entity::Dynamic value) {
  entity::Field f;
  f.Tag.ID = id;
  f.Value = std::move(value);
  return f;
}

// The fixed default time is what makes whole payloads comparable as text. A test that passes 0
// gets the time of writing instead.
entity::Point MakePoint(const std::string& table, const std::string& device, std::vector<entity::Field> fields,
                        int64_t time = 1700000000000) {
  entity::Point p;
  p.Table = table;
  p.ID = device;
  p.Fields = std::move(fields);
  p.UnixTime = time;
  return p;
}

// Gives each test its own simulator, subscriber and launched app. The order in SetUp matters: the
// simulator's port is needed for Cfg, the subscriber must listen before the app can publish, and
// the app is created from Cfg once it is complete.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = BrokerFromEnvironment();
    if (!broker) GTEST_SKIP() << "DRIVER_TEST_MQTT_* not set (run scripts/test.sh)";
    // Port 0 leaves the choice of a port open; the one in use is read back through sim_.port()
    // below.
    ASSERT_TRUE(sim_.Start(0).ok());
    // "d1" belongs to one table, so a point without a table id resolves to t1. "shared" belongs to
    // two, so the same lookup is ambiguous; ChecksAndTableResolution relies on that.
    sim_.SetStartConfig(R"({"tables":[{"id":"t1","devices":[{"id":"d1"},{"id":"shared"}]},
                                      {"id":"t2","devices":[{"id":"shared"}]}]})");
    log_path_ = (std::filesystem::temp_directory_path() / ("app-test-" + std::to_string(::getpid()) + ".log")).string();
    // LogMessages reads the file from its start, so lines left by an earlier test of this process
    // would be counted as this test's.
    std::filesystem::remove(log_path_);
    Cfg.ServiceID = "s1";
    // Tests run in parallel on one broker: each process writes under its own
    // project so it sees only its own messages.
    project_ = "p" + std::to_string(::getpid());
    Cfg.Project = project_;
    Cfg.GroupID.Set("");
    Cfg.Driver = {"driver-coap", "coap"};
    Cfg.DriverGrpc.Host = "127.0.0.1";
    Cfg.DriverGrpc.Port = sim_.port();
    Cfg.DriverGrpc.Health = {2s, 1};
    Cfg.DriverGrpc.WaitTime = 100ms;
    Cfg.DriverGrpc.Timeout = 10s;
    // Cfg is global and outlives a test, so the log section is reset before the settings below are
    // made.
    Cfg.Log = logger::Config{};
    Cfg.Log.Level = 5;
    // One JSON object to a line is what LogMessages parses.
    Cfg.Log.Format = "json";
    Cfg.Log.Output = "file";
    Cfg.Log.OutputFile = log_path_;
    Cfg.MQ = *broker;
    subscriber_ = std::make_unique<Subscriber>(Cfg.MQ);
    int status = 0;
    auto created = app::Create(Cfg, &status);
    // A failed ASSERT or a skip leaves SetUp at once. GoogleTest then does not run the test's body
    // but still calls TearDown, with app_ possibly null.
    ASSERT_TRUE(created.ok()) << created.error().message();
    app_ = std::move(*created);
    driver_ = std::make_shared<IdleDriver>();
    ASSERT_TRUE(app_->Launch(driver_).ok());
    // The tables come from the simulator some time after Launch has returned. Without this wait a
    // test that leaves the table id empty could find d1 still unknown.
    ASSERT_TRUE(testing_support::Eventually([&] { return app_->link()->TableOf("d1").ok(); }));
  }

  void TearDown() override {
    // Null when SetUp was skipped or failed, and when the test has already shut the app down and
    // released it.
    if (app_) {
      app_->Shutdown();
      // The link's threads get up to 20 s to end before the app and the simulator they talk to are
      // taken down.
      EXPECT_TRUE(app_->link()->WaitForThreads(20s));
    }
    subscriber_.reset();
    app_.reset();
    sim_.Stop();
    std::filesystem::remove(log_path_);
  }

  // The messages logged at `level` that start with `prefix` (the link's
  // own lines, a slow health answer on a busy machine, are not the test's).
  std::vector<std::string> LogMessages(const std::string& level, const std::string& prefix = "") {
    std::ifstream in(log_path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // The last argument turns exceptions off: a line that is not complete JSON comes back as
      // discarded and is skipped rather than ending the test.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || j.value("level", "") != level) continue;
      std::string msg = j.value("msg", "");
      // rfind with position 0 can match only at the start, so this is a "starts with" test; the
      // empty default prefix accepts every message.
      if (msg.rfind(prefix, 0) == 0) out.push_back(std::move(msg));
    }
    return out;
  }

  // `topic` with its project part "p1" replaced by this process's project.
  std::string Own(std::string topic) const {
    // The slashes keep a longer name such as "p10" from matching. In "data/p1/t1/d1" the match is
    // at 4, so the two characters at 5 are replaced: project p4242 gives "data/p4242/t1/d1". A
    // topic without the part is returned as it is.
    auto pos = topic.find("/p1/");
    if (pos != std::string::npos) topic.replace(pos + 1, 2, project_);
    return topic;
  }

  std::string project_;
  simulator::PlatformSimulator sim_;
  std::string log_path_;
  std::unique_ptr<Subscriber> subscriber_;
  std::unique_ptr<app> app_;
  std::shared_ptr<IdleDriver> driver_;
};

// Three writes to one tag, each judged against the value the one before it left stored, so their
// order is part of the test.
TEST_F(AppTest, ScalingAndRangeUseTheStoredPreviousValue) {
  entity::Tag tag;
  tag.ID = "temp";
  // Maps raw 0 to 100 onto 0 to 10: raw 50 becomes 5, raw 150 becomes 15.
  tag.TagValue = entity::TagValue{0, 10, 0, 100};
  tag.Fixed = 1;
  entity::RangeCondition cond;
  // Valid while the change from the previous value lies within -5 to 5; with "boundary" a value
  // outside is replaced by the nearest allowed one.
  cond.Mode = "delta";
  cond.Condition = "range";
  cond.MinValue = -5;
  cond.MaxValue = 5;
  cond.DefaultCondition = true;
  entity::Range range;
  range.Method = "valid";
  range.Active = "boundary";
  range.Conditions = std::vector<entity::RangeCondition>{cond};
  tag.Range = range;
  auto write = [&](double raw) {
    entity::Field f;
    f.Tag = tag;
    f.Value = entity::Dynamic::Float64(raw);
    // t9 and d9 are not in the start configuration: a table id given with the point needs no
    // lookup.
    return app_->WritePoints(MakePoint("t9", "d9", {f}));
  };
  // No previous value: the delta rule cannot run, the boundary keeps 5.
  ASSERT_TRUE(write(50).ok());
  EXPECT_EQ(subscriber_->Next(Own("data/p1/t9/d9")),
            R"({"id":"d9","cid":"","source":"device","fields":{"temp":5},"time":1700000000000,"fieldTypes":null})");
  // 15 jumps by 10 from the stored 5: replaced by the bound 5 + 5.
  ASSERT_TRUE(write(150).ok());
  EXPECT_EQ(subscriber_->Next(Own("data/p1/t9/d9")),
            R"({"id":"d9","cid":"","source":"device","fields":{"temp":10},"time":1700000000000,"fieldTypes":null})");
  ASSERT_TRUE(write(123.4).ok());  // 12.34 -> 12.3, within 5 of the stored 10
  EXPECT_EQ(subscriber_->Next(Own("data/p1/t9/d9")),
            R"({"id":"d9","cid":"","source":"device","fields":{"temp":12.3},"time":1700000000000,"fieldTypes":null})");
}

// Thirteen fields, each of which ends in one of three ways: six are published, one (absent) is a
// warning and six are errors. The bad ones do not stop the rest of the point.
TEST_F(AppTest, EachKindOfValue) {
  entity::Point p = MakePoint("", "d1",
                              {MakeField("bytes", entity::Dynamic::FromBytes({0x01, 0xab})),
                               MakeField("text", entity::Dynamic::Text("12.5")),
                               MakeField("flag", entity::Dynamic::Flag(true)),
                               MakeField("nan", entity::Dynamic::Float64(std::nan(""))),
                               MakeField("inf", entity::Dynamic::Float32(std::numeric_limits<float>::infinity())),
                               MakeField("absent", entity::Dynamic()),
                               MakeField("   ", entity::Dynamic::Int(1)),
                               MakeField("\u3000\u00a0", entity::Dynamic::Int(2)),
                               MakeField("f32", entity::Dynamic::Float32(0.1f)),
                               MakeField("i8", entity::Dynamic::Int8(-7)),
                               MakeField("u64", entity::Dynamic::Uint64(18446744073709551615ULL)),
                               MakeField("list", entity::Dynamic::List({})),
                               MakeField("ref", entity::Dynamic::Reference(entity::Dynamic::Float64(3.25)))});
  p.CID = "c1";
  p.FieldTypes = entity::TextMap{{"text", "string"}};
  ASSERT_TRUE(app_->WritePoints(p).ok());
  // Bytes 01 ab become "hex__01ab", true becomes 1, the 32-bit 0.1 keeps its short form and the
  // reference yields the value it refers to. The members come out sorted by name, not in the order
  // given above.
  EXPECT_EQ(subscriber_->Next(Own("data/p1/t1/d1")),
            R"({"id":"d1","cid":"c1","source":"device","fields":{"bytes":"hex__01ab","f32":0.1,"flag":1,"i8":-7,"ref":3.25,"text":"12.5"},"time":1700000000000,"fieldTypes":{"text":"string"}})");
  // Restricts both lists to the lines about data points, which share this beginning.
  auto errors = LogMessages("ERROR", "设备数据点");
  auto warnings = LogMessages("WARN", "设备数据点");
  EXPECT_EQ(warnings, std::vector<std::string>{"设备数据点值为空,表:**t1**,设备:**d1**"});
  std::vector<std::string> expected_errors = {
      "设备数据点值不合法,表:**t1**,设备:**d1**,数据点:nan,值:NaN",
      "设备数据点值不合法,表:**t1**,设备:**d1**,数据点:inf,值:+Inf",
      "设备数据点标识为空,表:**t1**,设备:**d1**",
      "设备数据点标识为空,表:**t1**,设备:**d1**",
      "设备数据点值不合法,表:**t1**,设备:**d1**,数据点:u64,值:18446744073709551615",
  };
  // Fatal, because errors[0] to errors[5] are read next. The errors follow the order of the
  // fields; the last, for the list, is compared only up to the conversion error's own wording.
  ASSERT_EQ(errors.size(), 6u);
  for (size_t i = 0; i < expected_errors.size(); ++i) EXPECT_EQ(errors[i], expected_errors[i]);
  EXPECT_EQ(errors[5].rfind("设备数据点转类型失败,表:**t1**,设备:**d1**,数据点:**list**,错误: ", 0), 0u) << errors[4];
}

TEST_F(AppTest, ChecksAndTableResolution) {
  // Each point must be refused with exactly this error. The first two leave the table empty and
  // differ in the lookup: no table has "nowhere", two have "shared".
  struct Case {
    std::string name;
    entity::Point point;
    std::string error;
  } const kCases[] = {
      {"unknown device", MakePoint("", "nowhere", {MakeField("a", entity::Dynamic::Float64(1))}),
       "传入表id为空且未在配置中找到"},
      {"device under two tables", MakePoint("", "shared", {MakeField("a", entity::Dynamic::Float64(1))}),
       "传入表id为空且在配置中找到多个表id"},
      {"no device", MakePoint("t1", "", {MakeField("a", entity::Dynamic::Float64(1))}), "设备id为空"},
      {"no fields", MakePoint("t1", "d1", {}), "采集数据有空值"},
      {"every value absent", MakePoint("t1", "d1", {MakeField("a", {}), MakeField("b", {})}), "数据点为空值"},
  };
  for (const auto& c : kCases) {
    // Adds the case's name to a failure, which would otherwise show only the line inside the loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app_->WritePoints(c.point).message(), c.error);
  }
  // Absent, absent and 1.5: two warnings, one member.
  ASSERT_TRUE(app_->WritePoints(MakePoint("", "d1", {MakeField("a", {}), MakeField("b", {}),
                                                    MakeField("c", entity::Dynamic::Float64(1.5))}))
                  .ok());
  // This must be the first message on the topic, so it also shows that the refused points for t1
  // and d1 above published nothing.
  EXPECT_EQ(subscriber_->Next(Own("data/p1/t1/d1")),
            R"({"id":"d1","cid":"","source":"device","fields":{"c":1.5},"time":1700000000000,"fieldTypes":null})");
}

// 7 breaks the rule "less than 5". "discard" keeps it out of its own field, and "save" publishes
// it as "v__invalid" instead.
TEST_F(AppTest, InvalidValueKeptAsideAndTimeStamp) {
  entity::Tag tag;
  tag.ID = "v";
  entity::RangeCondition cond;
  cond.Mode = "number";
  cond.Condition = "less";
  cond.Value = 5;
  entity::Range range;
  range.Method = "valid";
  range.Active = "discard";
  range.InvalidAction = "save";
  range.Conditions = std::vector<entity::RangeCondition>{cond};
  tag.Range = range;
  entity::Field f{tag, entity::Dynamic::Int(7)};
  // Taken before the write, so the stamped time cannot be smaller; the upper check leaves a slow
  // machine one minute.
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(app_->WritePoints(MakePoint("t1", "d1", {f}, /*time=*/0)).ok());
  auto got = subscriber_->Next(Own("data/p1/t1/d1"));
  ASSERT_TRUE(got);
  // Parsed rather than compared as text, since the time differs on every run.
  auto j = nlohmann::json::parse(*got);
  EXPECT_EQ(j["fields"], (nlohmann::json{{"v__invalid", 7}}));
  EXPECT_GE(j["time"].get<int64_t>(), before);
  EXPECT_LE(j["time"].get<int64_t>(), before + 60000);
}

// The raw 1.7e308 is still a finite double, but times 10 it passes the largest one (about
// 1.8e308). So the check has to look at the converted value. With its only field refused, the
// point fails like one whose values are all absent.
TEST_F(AppTest, ConvertedValueBeyondTheFloatRangeIsRefusedAndNotStored) {
  entity::Tag tag;
  tag.ID = "big";
  tag.Mod = 10;
  entity::Range range;  // a valid rule without conditions stores every value
  range.Method = "valid";
  tag.Range = range;
  entity::Field f{tag, entity::Dynamic::Float64(1.7e308)};
  EXPECT_EQ(app_->WritePoints(MakePoint("t1", "d1", {f})).message(), "数据点为空值");
  auto errors = LogMessages("ERROR", "设备数据点");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("设备数据点值不合法,表:**t1**,设备:**d1**,数据点:big,值:", 0), 0u) << errors[0];
}

// The warning leaves its table id empty, so t1 is found through the device.
TEST_F(AppTest, WarningsAndRecoveries) {
  entity::Warn w;
  w.ID = "w1";
  w.TableDataId = "d1";
  w.Level = "high";
  // 06:07:09.5 UTC with an offset of 8 hours is written as 14:07:09+08:00; the half second is
  // dropped, not rounded.
  w.Time = entity::Timestamp{std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + 6h + 7min + 9s + 500ms,
                             8 * 3600};
  ASSERT_TRUE(app_->WriteWarning(w).ok());
  EXPECT_EQ(subscriber_->Next(Own("warningStorage/p1/t1/d1")),
            R"({"id":"w1","table":{"id":"t1"},"tableData":{"table":"","id":"d1","data":null},"level":"high","ruleid":"","fields":null,"type":null,"processed":"","time":"2024-03-05T14:07:09+08:00","alert":false,"status":"","handle":false,"desc":""})");
  w.Time.reset();
  ASSERT_TRUE(app_->WriteWarning(w).ok());
  // Without a time the app uses the current one, so only its form can be checked. The zone depends
  // on the machine, hence both Z and an offset are accepted.
  auto now = subscriber_->Next(Own("warningStorage/p1/t1/d1"));
  ASSERT_TRUE(now);
  std::string time = nlohmann::json::parse(*now)["time"];
  EXPECT_TRUE(std::regex_match(time, std::regex(R"re(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))re"))) << time;
  w.TableDataId = "";
  w.TableId = "t1";
  EXPECT_EQ(app_->WriteWarning(w).message(), "设备id为空");

  entity::WarnRecovery rec;
  // The recovery has no warning id in any of these three calls, so the first two also show that
  // device and table are checked before it.
  EXPECT_EQ(app_->WriteWarningRecovery("t1", "", rec).message(), "设备id为空");
  EXPECT_EQ(app_->WriteWarningRecovery("", "d1", rec).message(), "表id为空");
  EXPECT_EQ(app_->WriteWarningRecovery("t1", "d1", rec).message(), "报警id为空");
  rec.ID = std::vector<std::string>{"w1"};
  rec.Data.Time = entity::Timestamp{std::chrono::sys_days(std::chrono::year(2024) / 1 / 2), 0};
  ASSERT_TRUE(app_->WriteWarningRecovery("t1", "d1", rec).ok());
  EXPECT_EQ(subscriber_->Next(Own("warningUpdate/p1/t1/d1")),
            R"({"id":["w1"],"data":{"recoveryTime":"2024-01-02T00:00:00Z","recoveryFields":null}})");
}

TEST_F(AppTest, LogLinesAndForwardedCalls) {
  app_->LogInfo("t1", "d1", entity::Dynamic::Text("hello"));
  auto line = subscriber_->Next(Own("logs/p1/info/t1/d1"));
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::regex_match(*line, std::regex(R"re(\{"message":"hello","time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"\})re")))
      << *line;
  // The topic is used as given after "logs/"; unlike LogInfo, Log adds no project, so the test
  // puts its own in front.
  app_->Log(project_ + "/custom", entity::Dynamic::Float64(2));
  EXPECT_TRUE(subscriber_->Next("logs/" + project_ + "/custom"));
  EXPECT_EQ(app_->GetProjectId(), project_);

  driver::Response refused;
  // A response with a false status becomes an error that carries its info text.
  refused.set_status(false);
  refused.set_info("no such table");
  sim_.SetUnaryResponse(refused);
  EXPECT_EQ(app_->UpdateTableData(context::Context(), "t1", "r1", {}).message(), "no such table");
  driver::Response ok;
  ok.set_status(true);
  ok.set_result(R"({"ignored":true})");
  sim_.SetUnaryResponse(ok);
  EXPECT_TRUE(app_->UpdateTableData(context::Context(), "t1", "r1", {}).ok());
  // The accepting response is still set here, yet an entry without a serial number is refused.
  EXPECT_EQ(app_->RunLog(context::Context(), entity::Log{}).message(), "流水号为空");
  EXPECT_TRUE(app_->WriteEvent(context::Context(), entity::Event{"t1", "d1", "e1", 0, {}}).ok());
}

// The driver's error does not keep the app from shutting down: it ends up in a warning line, and
// later writes are refused.
TEST_F(AppTest, ShutdownStopsTheDriverAndLogsItsError) {
  app_->Shutdown();
  EXPECT_EQ(driver_->stops.load(), 1);
  auto warnings = LogMessages("WARN", "驱动停止");
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.back(), "驱动停止, already stopped");
  EXPECT_FALSE(app_->WritePoints(MakePoint("t1", "d1", {MakeField("a", entity::Dynamic::Float64(1))})).ok());
  EXPECT_TRUE(app_->link()->WaitForThreads(20s));
  // Leaves app_ null so that TearDown does not shut it down a second time.
  app_.reset();
}

}  // namespace
}  // namespace driver
