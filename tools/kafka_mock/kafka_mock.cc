// kafka-mock: runs librdkafka's mock cluster, which speaks the Kafka
// protocol on loopback ports it picks itself, until SIGTERM or SIGINT.
//
//   kafka-mock BOOTSTRAP_FILE [--brokers N] [--topic NAME:PARTITIONS]...
//
// Once the brokers listen, the bootstrap list ("127.0.0.1:port,...") is
// written to BOOTSTRAP_FILE (to a temporary name first, then renamed, so a
// reader never sees half of it). Topics nobody created are created on first
// use with 4 partitions. The cluster keeps everything in memory and knows no
// SASL, TLS or admin requests; consumer groups, offset commits and
// idempotent producers work. A first group join takes about 3 s (the
// cluster's initial rebalance delay), so consumers need a session time-out
// above that.
//
// Exit status: 0 after a signal, 1 when the cluster cannot be set up, 2 for
// bad arguments.

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

namespace {

struct Options {
  std::string bootstrapFile;
  int brokers = 1;
  std::vector<std::pair<std::string, int>> topics;
};

int usage() {
  std::fprintf(stderr, "usage: kafka-mock BOOTSTRAP_FILE [--brokers N] [--topic NAME:PARTITIONS]...\n");
  return 2;
}

bool parseCount(const char* text, int max, int* out) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || n < 1 || n > max) return false;
  *out = static_cast<int>(n);
  return true;
}

bool parseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--brokers" && i + 1 < argc) {
      if (!parseCount(argv[++i], 16, &o->brokers)) return false;
    } else if (arg == "--topic" && i + 1 < argc) {
      const std::string topic = argv[++i];
      const size_t colon = topic.rfind(':');
      int partitions = 0;
      if (colon == std::string::npos || colon == 0 ||
          !parseCount(topic.c_str() + colon + 1, 1000, &partitions)) {
        return false;
      }
      o->topics.emplace_back(topic.substr(0, colon), partitions);
    } else if (!arg.empty() && arg[0] != '-' && o->bootstrapFile.empty()) {
      o->bootstrapFile = arg;
    } else {
      return false;
    }
  }
  return !o->bootstrapFile.empty();
}

bool writeFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  const bool written = std::fputs(text.c_str(), f) >= 0 && std::fputc('\n', f) != EOF;
  if (std::fclose(f) != 0 || !written) return false;
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseArgs(argc, argv, &options)) return usage();

  // Blocked before librdkafka starts its threads, which inherit the mask:
  // the signals then reach only sigwait below, never a library thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
    std::fprintf(stderr, "kafka-mock: cannot block signals\n");
    return 1;
  }

  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // The handle only hosts the cluster; it talks to no broker itself.
  if (rd_kafka_conf_set(conf, "log_level", "3", errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
    std::fprintf(stderr, "kafka-mock: %s\n", errstr);
    rd_kafka_conf_destroy(conf);
    return 1;
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    std::fprintf(stderr, "kafka-mock: cannot create the host handle: %s\n", errstr);
    rd_kafka_conf_destroy(conf);
    return 1;
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(rk, options.brokers);
  if (cluster == nullptr) {
    std::fprintf(stderr, "kafka-mock: cannot create the mock cluster\n");
    rd_kafka_destroy(rk);
    return 1;
  }
  int status = 0;
  for (const auto& [name, partitions] : options.topics) {
    const rd_kafka_resp_err_t err =
        rd_kafka_mock_topic_create(cluster, name.c_str(), partitions, options.brokers < 3 ? options.brokers : 3);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::fprintf(stderr, "kafka-mock: cannot create topic %s: %s\n", name.c_str(), rd_kafka_err2str(err));
      status = 1;
    }
  }
  const std::string bootstraps = rd_kafka_mock_cluster_bootstraps(cluster);
  if (status == 0 && !writeFile(options.bootstrapFile, bootstraps)) {
    std::fprintf(stderr, "kafka-mock: cannot write %s: %s\n", options.bootstrapFile.c_str(), std::strerror(errno));
    status = 1;
  }
  if (status == 0) {
    std::fprintf(stderr, "kafka-mock: listening on %s\n", bootstraps.c_str());
    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
  }
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(rk);
  return status;
}
