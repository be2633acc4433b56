// Publishes 300-byte payloads through the MQTT backend from 1 and from 8
// threads sharing one queue, at QoS 0 and at QoS 1, and prints publishes per
// second with the p50 and p99 latency of a single Publish call, and how many
// of the accepted messages a separate subscriber received.
//
// The broker is the one named by DRIVER_TEST_MQTT_HOST/_PORT/_USER/_PASSWORD
// (scripts/test.sh exports them) or, without them, a private Mosquitto on a
// free loopback port that logs only warnings and errors.
//
//   mq_bench [publishes per run, default 200000] [qos: 0, 1 or both (default)]
//
// With --type kafka it publishes through the Kafka backend instead, from 1,
// 8 and 32 threads, with each balancer's default (Hash). Every Publish there
// waits for the partition leader's acknowledgement, so a message counted is
// a message the cluster holds. The cluster is the one named by
// DRIVER_TEST_KAFKA_BROKERS or, without it, a Kafka test cluster
// (tools/kafka_mock) of the benchmark's own, stopped by PID at the end.
//
//   mq_bench --type kafka [publishes per run, default 20000]
//
// With --type rabbit it publishes through the RabbitMQ backend: transient
// messages to a topic exchange, named the way the driver names it (the
// configured exchange, no context entry), from 1 and 8 threads, and counts
// what a queue bound to the exchange receives through a second connection.
// The broker is the one named by DRIVER_TEST_RABBIT_HOST/_PORT/_USER/
// _PASSWORD/_VHOST or, without them, a private RabbitMQ node.
//
//   mq_bench --type rabbit [publishes per run, default 200000]
//
// Every backend is also measured asynchronously, as the CoAP handlers
// publish: one thread keeps up to 100 and 1000 PublishAsync calls in flight
// (starting the next as soon as one completes), and the latency is from the
// call to its done. RabbitMQ is measured without and with publisher
// confirms.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>


#include "sdk/mq/kafka/tests/test_cluster.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/mqtt/tests/mosquitto.h"
#include "sdk/mq/mqtt/tests/test_client.h"
#include "sdk/mq/rabbit/rabbit_client.h"
#include "sdk/mq/rabbit/tests/rabbit_server.h"
#include "sdk/sync/mutex.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double perSecond;
  double p50Micros;
  double p99Micros;
  size_t failures;
};

Figures run(mq::MQ& queue, const std::string& root, int threads, size_t total) {
  const std::string payload(300, 'x');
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
      const std::vector<std::string> topic = {root, "t" + std::to_string(t), "device"};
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

// One thread keeps up to `inFlight` PublishAsync calls under way until
// `total` have been made, then waits for the last done; the latency is from
// the call to its done (which may run before the call returns).
Figures runAsync(mq::MQ& queue, const std::string& root, size_t inFlight, size_t total) {
  const std::string payload(300, 'x');
  const context::Context ctx;
  const std::vector<std::string> topic = {root, "async", "device"};
  concurrent::Mutex mu;
  size_t outstanding = 0;
  size_t failures = 0;
  std::vector<double> latencies;
  latencies.reserve(total);

  const Clock::time_point start = Clock::now();
  for (size_t i = 0; i < total; ++i) {
    {
      concurrent::MutexLock l(&mu);
      auto room = [&] { return outstanding < inFlight; };
      mu.Await(concurrent::Condition(&room));
      ++outstanding;
    }
    const Clock::time_point before = Clock::now();
    queue.PublishAsync(ctx, topic, payload, [&, before](errors::Error err) {
      const Clock::time_point after = Clock::now();
      concurrent::MutexLock l(&mu);
      --outstanding;
      if (!err.ok()) ++failures;
      latencies.push_back(std::chrono::duration<double, std::micro>(after - before).count());
    });
  }
  {
    concurrent::MutexLock l(&mu);
    auto none = [&] { return outstanding == 0; };
    mu.Await(concurrent::Condition(&none));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  concurrent::MutexLock l(&mu);
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()))]; };
  return {static_cast<double>(latencies.size()) / seconds, at(0.50), at(0.99), failures};
}

constexpr size_t kInFlight[] = {100, 1000};

// A Kafka test cluster of the benchmark's own: kafka-mock in a child
// process, stopped by PID.
class OwnCluster {
 public:
  ~OwnCluster() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!file_.empty()) std::remove(file_.c_str());
  }
  // The bootstrap list, or empty when the cluster did not come up.
  std::string Start() {
    char dir[] = "/tmp/mq-bench-kafka.XXXXXX";
    if (::mkdtemp(dir) == nullptr) return "";
    dir_ = dir;
    file_ = dir_ + "/bootstrap";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(KAFKA_MOCK_BINARY, KAFKA_MOCK_BINARY, file_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      std::ifstream in(file_);
      std::string brokers;
      if (std::getline(in, brokers) && !brokers.empty()) return brokers;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::string file_;
};

int kafkaMain(size_t total) {
  OwnCluster own;
  mq::Config config;
  config.Type = "kafka";
  if (auto shared = mq::kafkatest::SharedCluster()) {
    config.Kafka = *shared;
  } else {
    const std::string brokers = own.Start();
    if (brokers.empty()) {
      std::fprintf(stderr, "cannot start the Kafka test cluster (%s)\n", KAFKA_MOCK_BINARY);
      return 1;
    }
    config.Kafka.Brokers = {brokers};
  }
  auto queue = mq::NewMQ(config);
  if (!queue.ok()) {
    std::fprintf(stderr, "cannot connect: %s\n", queue.error().message().c_str());
    return 1;
  }
  const std::string root = mq::testing::UniqueName("bench");
  run(**queue, root + "-warm-up", 1, 200);
  std::printf("Kafka Publish (acks=1, waits for the acknowledgement), 300-byte payload, cluster %s, %zu publishes per run\n",
              config.Kafka.Brokers.front().c_str(), total);
  std::printf("%8s %14s %10s %10s %9s\n", "threads", "publishes/s", "p50 us", "p99 us", "failures");
  for (int threads : {1, 8, 32}) {
    Figures f = run(**queue, root, threads, total);
    std::printf("%8d %14.0f %10.1f %10.1f %9zu\n", threads, f.perSecond, f.p50Micros, f.p99Micros, f.failures);
    std::fflush(stdout);
  }
  std::printf("%8s %14s %10s %10s %9s   (PublishAsync from one thread)\n", "inflight", "publishes/s", "p50 us",
              "p99 us", "failures");
  for (size_t inFlight : kInFlight) {
    Figures f = runAsync(**queue, root, inFlight, total);
    std::printf("%8zu %14.0f %10.1f %10.1f %9zu\n", inFlight, f.perSecond, f.p50Micros, f.p99Micros, f.failures);
    std::fflush(stdout);
  }
  (*queue)->Close();
  return 0;
}

// Waits until `count` stops moving for 2 s (at most 60 s); returns it.
size_t waitForQuiet(const std::atomic<size_t>& count) {
  const Clock::time_point bound = Clock::now() + std::chrono::seconds(60);
  size_t last = count.load();
  Clock::time_point moved = Clock::now();
  while (Clock::now() < bound && Clock::now() - moved < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t now = count.load();
    if (now != last) {
      last = now;
      moved = Clock::now();
    }
  }
  return last;
}

int benchRabbit(size_t total) {
  std::unique_ptr<mq::testing::RabbitServer> own;
  mq::Config config;
  config.Type = "rabbit";
  if (auto shared = mq::testing::SharedRabbit()) {
    config.Rabbit = *shared;
  } else {
    auto made = mq::testing::RabbitServer::Create();
    if (!made.ok()) {
      std::fprintf(stderr, "cannot set up rabbitmq: %s\n", made.error().message().c_str());
      return 1;
    }
    own = std::move(made).value();
    if (errors::Error err = own->Start(); !err.ok()) {
      std::fprintf(stderr, "cannot start rabbitmq: %s\n", err.message().c_str());
      return 1;
    }
    config.Rabbit = own->Config();
  }
  config.Rabbit.Exchange = mq::testing::UniqueName("bench-");
  // Counts what reaches a queue bound to the exchange, through a second
  // connection.
  auto subscriber = mq::NewMQ(config);
  if (!subscriber.ok()) {
    std::fprintf(stderr, "cannot connect: %s\n", subscriber.error().message().c_str());
    return 1;
  }
  const std::string root = mq::testing::UniqueName("bench");
  std::atomic<size_t> delivered{0};
  const context::Context ctx = mq::WithQueue(mq::WithExchange(context::Context(), config.Rabbit.Exchange),
                                             root + "-counted");
  errors::Error err = (*subscriber)->Consume(ctx, {root, "#"}, 0, [&](auto&, auto&, auto&) { ++delivered; });
  if (!err.ok()) {
    std::fprintf(stderr, "cannot subscribe: %s\n", err.message().c_str());
    return 1;
  }
  for (bool confirm : {false, true}) {
    config.Rabbit.Confirm = confirm;
    auto queue = mq::NewMQ(config);
    if (!queue.ok()) {
      std::fprintf(stderr, "cannot connect: %s\n", queue.error().message().c_str());
      return 1;
    }
    run(**queue, root + "-warm-up", 1, 2000);

    std::printf("RabbitMQ Publish, 300-byte payload, transient, %s, broker %s:%lld, %zu publishes per run\n",
                confirm ? "publisher confirms" : "no confirms", config.Rabbit.Host.c_str(),
                static_cast<long long>(config.Rabbit.Port), total);
    std::printf("%8s %14s %10s %10s %9s %10s\n", "threads", "publishes/s", "p50 us", "p99 us", "failures",
                "delivered");
    for (int threads : {1, 8}) {
      delivered = 0;
      Figures f = run(**queue, root, threads, total);
      const size_t got = waitForQuiet(delivered);
      std::printf("%8d %14.0f %10.1f %10.1f %9zu %10zu\n", threads, f.perSecond, f.p50Micros, f.p99Micros,
                  f.failures, got);
      std::fflush(stdout);
    }
    std::printf("%8s %14s %10s %10s %9s %10s   (PublishAsync from one thread)\n", "inflight", "publishes/s",
                "p50 us", "p99 us", "failures", "delivered");
    for (size_t inFlight : kInFlight) {
      delivered = 0;
      Figures f = runAsync(**queue, root, inFlight, total);
      const size_t got = waitForQuiet(delivered);
      std::printf("%8zu %14.0f %10.1f %10.1f %9zu %10zu\n", inFlight, f.perSecond, f.p50Micros, f.p99Micros,
                  f.failures, got);
      std::fflush(stdout);
    }
    (*queue)->Close();
  }
  (*subscriber)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--type" && std::string(argv[2]) == "kafka") {
    const size_t total = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20000;
    if (total == 0) {
      std::fprintf(stderr, "usage: mq_bench --type kafka [publishes per run]\n");
      return 2;
    }
    return kafkaMain(total);
  }
  if (argc > 2 && std::string(argv[1]) == "--type" && std::string(argv[2]) == "rabbit") {
    const size_t total = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 200000;
    if (total == 0) {
      std::fprintf(stderr, "usage: mq_bench --type rabbit [publishes per run]\n");
      return 2;
    }
    return benchRabbit(total);
  }
  const size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const std::string qosArg = argc > 2 ? argv[2] : "both";
  std::vector<uint64_t> levels;
  if (qosArg == "0" || qosArg == "both") levels.push_back(0);
  if (qosArg == "1" || qosArg == "both") levels.push_back(1);
  if (levels.empty() || total == 0) {
    std::fprintf(stderr, "usage: mq_bench [publishes per run] [0|1|both]\n");
    return 2;
  }

  std::unique_ptr<mq::testing::Mosquitto> own;
  mq::Config config;
  config.Type = "mqtt";
  if (auto shared = mq::testing::SharedBroker()) {
    config.MQTT = *shared;
  } else {
    auto made = mq::testing::Mosquitto::Create("max_queued_messages 0\n", /*verboseLog=*/false);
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

  for (uint64_t qos : levels) {
    config.MQTT.Qos = qos;
    auto queue = mq::NewMQ(config);
    if (!queue.ok()) {
      std::fprintf(stderr, "cannot connect: %s\n", queue.error().message().c_str());
      return 1;
    }
    // Counts what reaches the broker's other side, at the publications' QoS.
    mq::testing::TestClient::Options options;
    options.keepMessages = false;
    auto subscriber = mq::testing::TestClient::Connect(config.MQTT, options);
    if (!subscriber.ok()) {
      std::fprintf(stderr, "cannot subscribe: %s\n", subscriber.error().message().c_str());
      return 1;
    }
    const std::string root = mq::testing::UniqueName("bench");
    if (errors::Error err = (*subscriber)->Subscribe(root + "/#", static_cast<int>(qos)); !err.ok()) {
      std::fprintf(stderr, "cannot subscribe: %s\n", err.message().c_str());
      return 1;
    }
    run(**queue, root + "-warm-up", 1, 2000);

    std::printf("MQTT Publish, 300-byte payload, QoS %d, broker %s:%lld, %zu publishes per run\n",
                static_cast<int>(qos), config.MQTT.Host.c_str(), static_cast<long long>(config.MQTT.Port), total);
    std::printf("%8s %14s %10s %10s %9s %10s\n", "threads", "publishes/s", "p50 us", "p99 us", "failures",
                "delivered");
    for (int threads : {1, 8}) {
      (*subscriber)->Clear();
      Figures f = run(**queue, root, threads, total);
      const size_t delivered = (*subscriber)->WaitForQuiet(std::chrono::seconds(2), std::chrono::seconds(60));
      std::printf("%8d %14.0f %10.1f %10.1f %9zu %10zu\n", threads, f.perSecond, f.p50Micros, f.p99Micros,
                  f.failures, delivered);
      std::fflush(stdout);
    }
    std::printf("%8s %14s %10s %10s %9s %10s   (PublishAsync from one thread)\n", "inflight", "publishes/s",
                "p50 us", "p99 us", "failures", "delivered");
    for (size_t inFlight : kInFlight) {
      (*subscriber)->Clear();
      Figures f = runAsync(**queue, root, inFlight, total);
      const size_t delivered = (*subscriber)->WaitForQuiet(std::chrono::seconds(2), std::chrono::seconds(60));
      std::printf("%8zu %14.0f %10.1f %10.1f %9zu %10zu\n", inFlight, f.perSecond, f.p50Micros, f.p99Micros,
                  f.failures, delivered);
      std::fflush(stdout);
    }
    (*queue)->Close();
  }
  return 0;
}
