// Prints WritePoints per second for a 10-field point published to a local
// Mosquitto, with 1 and 4 writing threads, and the share of the time spent
// outside the publish call (conversion, JSON, bookkeeping). The queue is
// wrapped in a decorator that adds up the time spent inside Publish.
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
#include "sdk/mq/mqtt/tests/mosquitto.h"

namespace {

using Clock = std::chrono::steady_clock;

// Forwards to a real queue and adds up the time spent in Publish.
class TimedQueue final : public mq::MQ {
 public:
  explicit TimedQueue(std::unique_ptr<mq::MQ> inner) : inner_(std::move(inner)) {}
  void Callback(std::shared_ptr<mq::Callback> cb) override { inner_->Callback(std::move(cb)); }
  errors::Error Consume(const context::Context& ctx, const std::vector<std::string>& topic, int splitN,
                        mq::Handler handler) override {
    return inner_->Consume(ctx, topic, splitN, std::move(handler));
  }
  errors::Error Publish(const context::Context& ctx, const std::vector<std::string>& topic,
                        std::string_view payload) override {
    auto start = Clock::now();
    errors::Error err = inner_->Publish(ctx, topic, payload);
    nanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return err;
  }
  errors::Error UnSubscription(const context::Context& ctx, const std::vector<std::string>& topic) override {
    return inner_->UnSubscription(ctx, topic);
  }
  void Close() override { inner_->Close(); }
  int64_t TakeNanos() { return nanos_.exchange(0); }

 private:
  std::unique_ptr<mq::MQ> inner_;
  std::atomic<int64_t> nanos_{0};
};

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

}  // namespace

int main(int argc, char** argv) {
  const size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;

  std::unique_ptr<mq::testing::Mosquitto> own;
  mq::Config config;
  config.Type = "mqtt";
  config.Timeout = std::chrono::seconds(60);
  if (auto shared = mq::testing::SharedBroker()) {
    config.MQTT = *shared;
  } else {
    auto made = mq::testing::Mosquitto::Create("log_type error\n");
    if (!made.ok() || !(*made)->Start().ok()) {
      std::fprintf(stderr, "cannot start mosquitto\n");
      return 1;
    }
    own = std::move(made).value();
    config.MQTT = own->Config();
  }
  auto queue = mq::NewMQ(config);
  if (!queue.ok()) {
    std::fprintf(stderr, "%s\n", queue.error().message().c_str());
    return 1;
  }
  auto timed = std::make_unique<TimedQueue>(std::move(*queue));
  TimedQueue* meter = timed.get();
  driver::Cfg.Project = "bench";
  driver::Cfg.MQ = config;
  auto application = driver::app::WithQueue(std::move(timed));

  const entity::Point point = TenFieldPoint();
  std::printf("WritePoints, 10-field point, broker %s:%lld, %zu points per run\n", config.MQTT.Host.c_str(),
              static_cast<long long>(config.MQTT.Port), total);
  std::printf("%8s %14s %16s %18s %9s\n", "threads", "points/s", "thread-us/point", "outside publish", "failures");
  for (int threads : {1, 4}) {
    std::atomic<size_t> failures{0};
    auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (size_t i = static_cast<size_t>(t); i < total; i += static_cast<size_t>(threads)) {
          if (!application->WritePoints(point).ok()) failures++;
        }
      });
    }
    for (auto& w : workers) w.join();
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // Thread time spent in WritePoints versus in Publish, summed over threads.
    double inside_publish = static_cast<double>(meter->TakeNanos()) * 1e-9;
    double thread_time = wall * threads;
    std::printf("%8d %14.0f %16.2f %17.0f%% %9zu\n", threads, total / wall, wall * 1e6 / total * threads,
                100.0 * (1.0 - inside_publish / thread_time), failures.load());
  }
  application->Shutdown();
  return 0;
}
