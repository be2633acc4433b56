// Publishes 200-byte payloads through the MQTT backend from 1 and from 8
// threads sharing one queue, and prints publishes per second with the p50
// and p99 latency of a single Publish call.
//
// The broker is the one named by DRIVER_TEST_MQTT_HOST/_PORT/_USER/_PASSWORD
// (scripts/test.sh exports them) or, without them, a private Mosquitto on a
// free loopback port.
//
//   mq_bench [publishes per run, default 40000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/mq/mq.h"
#include "sdk/mq/mqtt/tests/mosquitto.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double perSecond;
  double p50Micros;
  double p99Micros;
  size_t failures;
};

Figures run(mq::MQ& queue, int threads, size_t total) {
  const std::string payload(200, 'x');
  const size_t each = total / static_cast<size_t>(threads);
  std::vector<std::vector<double>> latencies(static_cast<size_t>(threads));
  std::vector<size_t> failures(static_cast<size_t>(threads), 0);
  const context::Context ctx;

  const Clock::time_point start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto& mine = latencies[static_cast<size_t>(t)];
      mine.reserve(each);
      const std::vector<std::string> topic = {"bench", "mq", "t" + std::to_string(t), "device"};
      for (size_t i = 0; i < each; ++i) {
        const Clock::time_point before = Clock::now();
        errors::Error err = queue.Publish(ctx, topic, payload);
        const Clock::time_point after = Clock::now();
        if (!err.ok()) ++failures[static_cast<size_t>(t)];
        mine.push_back(std::chrono::duration<double, std::micro>(after - before).count());
      }
    });
  }
  for (std::thread& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))]; };
  size_t failed = 0;
  for (size_t f : failures) failed += f;
  return {static_cast<double>(all.size()) / seconds, at(0.50), at(0.99), failed};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 40000;

  std::unique_ptr<mq::testing::Mosquitto> own;
  mq::Config config;
  config.Type = "mqtt";
  if (auto shared = mq::testing::SharedBroker()) {
    config.MQTT = *shared;
  } else {
    auto made = mq::testing::Mosquitto::Create("log_type error\n");
    if (!made.ok()) {
      std::fprintf(stderr, "cannot set up mosquitto: %s\n", made.error().message().c_str());
      return 1;
    }
    own = std::move(made).value();
    if (errors::Error err = own->Start(); !err.ok()) {
      std::fprintf(stderr, "cannot start mosquitto: %s\n", err.message().c_str());
      return 1;
    }
    config.MQTT = own->Config();
  }

  auto queue = mq::NewMQ(config);
  if (!queue.ok()) {
    std::fprintf(stderr, "cannot connect: %s\n", queue.error().message().c_str());
    return 1;
  }
  run(*queue->mq, 1, 2000);  // warm-up

  std::printf("MQTT Publish, 200-byte payload, QoS 0, broker %s:%lld, %zu publishes per run\n",
              config.MQTT.Host.c_str(), static_cast<long long>(config.MQTT.Port), total);
  std::printf("%8s %14s %10s %10s %9s\n", "threads", "publishes/s", "p50 us", "p99 us", "failures");
  for (int threads : {1, 8}) {
    Figures f = run(*queue->mq, threads, total);
    std::printf("%8d %14.0f %10.1f %10.1f %9zu\n", threads, f.perSecond, f.p50Micros, f.p99Micros,
                f.failures);
  }
  queue->cleanup();
  return 0;
}
