// Prints WritePoints per second for a 10-field point published to a local
// Mosquitto, with 1 and 4 writing threads, and the share of the time spent
// outside the publish call (conversion, JSON, bookkeeping). The share is
// measured by publishing the same payloads directly on a second connection
// and comparing: outside = 1 - publish time / WritePoints time.
//
//   app_bench [points-per-run]
// Uses the broker of DRIVER_TEST_MQTT_* when set, else starts its own.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "sdk/app/application.h"
#include "sdk/entity/json.h"
#include "sdk/mq/mqtt/tests/mosquitto.h"

namespace {

using Clock = std::chrono::steady_clock;

entity::Point TenFieldPoint() {
  entity::Point p;
  p.Table = "bench-table";
  p.ID = "bench-device";
  p.UnixTime = 1700000000000;
  p.Fields.emplace();
  for (int i = 0; i < 10; ++i) {
    entity::Field f;
    f.Tag.ID = "tag" + std::to_string(i);
    f.Tag.TagValue = entity::TagValue{0, 100, 0, 4095};
    f.Tag.Fixed = 2;
    f.Value = entity::Dynamic::Float64(1000.5 + i * 37.25);
    p.Fields->push_back(std::move(f));
  }
  return p;
}

// Runs `op` `total` times spread over `threads` threads; returns seconds.
template <class Op>
double Timed(int threads, size_t total, Op op, std::atomic<size_t>& failures) {
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (size_t i = static_cast<size_t>(t); i < total; i += static_cast<size_t>(threads)) {
        if (!op()) failures++;
      }
    });
  }
  for (auto& w : workers) w.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;

  std::unique_ptr<mq::testing::Mosquitto> own;
  mq::MQTTConfig broker;
  if (auto shared = mq::testing::SharedBroker()) {
    broker = *shared;
  } else {
    auto made = mq::testing::Mosquitto::Create("log_type error\n");
    if (!made.ok() || !(*made)->Start().ok()) {
      std::fprintf(stderr, "cannot start mosquitto\n");
      return 1;
    }
    own = std::move(made).value();
    broker = own->Config();
  }

  driver::Cfg.ServiceID = "bench";
  driver::Cfg.Project = "bench";
  driver::Cfg.Driver = {"driver-coap", "bench"};
  driver::Cfg.Log.Level = 4;
  driver::Cfg.Log.Format = "json";
  driver::Cfg.Log.Output = "stderr";
  driver::Cfg.MQ.Type = "mqtt";
  driver::Cfg.MQ.Timeout = std::chrono::seconds(60);
  driver::Cfg.MQ.MQTT = broker;
  int status = 0;
  auto created = driver::app::Create(driver::Cfg, &status);
  if (!created.ok()) {
    std::fprintf(stderr, "%s\n", created.error().message().c_str());
    return 1;
  }
  auto application = std::move(created).value();
  auto direct = mq::NewMQ(driver::Cfg.MQ);
  if (!direct.ok()) {
    std::fprintf(stderr, "%s\n", direct.error().message().c_str());
    return 1;
  }

  const entity::Point point = TenFieldPoint();
  // The payload WritePoints publishes for this point, for the direct runs.
  entity::WritePoint wp;
  wp.ID = point.ID;
  wp.Source = "device";
  wp.Fields.emplace();
  for (int i = 0; i < 10; ++i) (*wp.Fields)["tag" + std::to_string(i)] = entity::Dynamic::Float64(24.43 + i);
  wp.UnixTime = point.UnixTime;
  const std::string payload = *entity::ToJson(wp);
  const std::vector<std::string> topic = {"data", "bench", "bench-table", "bench-device"};

  std::atomic<size_t> failures{0};
  Timed(1, 2000, [&] { return application->WritePoints(point).ok(); }, failures);  // warm-up

  std::printf("WritePoints, 10-field point (%zu-byte message), broker %s:%lld, %zu points per run\n",
              payload.size(), broker.Host.c_str(), static_cast<long long>(broker.Port), total);
  std::printf("%8s %14s %16s %18s %9s\n", "threads", "points/s", "us per point", "outside publish", "failures");
  for (int threads : {1, 4}) {
    failures = 0;
    double write_s = Timed(threads, total, [&] { return application->WritePoints(point).ok(); }, failures);
    double publish_s = Timed(
        threads, total, [&] { return direct->mq->Publish(context::Context(), topic, payload).ok(); }, failures);
    double outside = write_s > 0 ? 1.0 - publish_s / write_s : 0;
    std::printf("%8d %14.0f %16.2f %17.0f%% %9zu\n", threads, total / write_s, write_s * 1e6 / total,
                outside * 100, failures.load());
  }
  direct->cleanup();
  application->Shutdown();
  return 0;
}
