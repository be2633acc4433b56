/*
 * Gives Kafka tests a view of the cluster through plain librdkafka clients. SharedCluster turns an
 * environment variable into a broker list, and UniqueName keeps names from colliding between runs.
 * A Peer holds one producer for its lifetime and uses it for metadata, watermarks and writes,
 * while reads and committed offsets each open a short-lived consumer. Failures come back as error
 * results, and waits on the cluster are limited by a bound the caller passes.
 */
#include "sdk/mq/kafka/tests/test_cluster.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <librdkafka/rdkafkacpp.h>

namespace mq::kafkatest {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps librdkafka's own lines (a peer's connection attempts) off the
// test's output.
class Quiet : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event&) override {}
};
// Configurations hold only a pointer to this object, so it has to outlive the clients built from
// them; namespace scope ensures that.
Quiet quiet;

// Applies the properties in order and stops at the first one librdkafka rejects, returning its
// explanation as the error.
errors::Result<std::unique_ptr<RdKafka::Conf>> conf(
    const std::vector<std::pair<std::string, std::string>>& properties) {
  std::unique_ptr<RdKafka::Conf> c(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string errstr;
  for (const auto& [k, v] : properties) {
    if (c->set(k, v, errstr) != RdKafka::Conf::CONF_OK) return errors::New(errstr);
  }
  if (c->set("event_cb", static_cast<RdKafka::EventCb*>(&quiet), errstr) != RdKafka::Conf::CONF_OK) {
    return errors::New(errstr);
  }
  return c;
}

// Auto-commit is off so that looking at a topic or a group never moves the group's offsets.
errors::Result<std::unique_ptr<RdKafka::KafkaConsumer>> consumer(const std::string& brokers,
                                                                 const std::string& group) {
  ASSIGN_OR_RETURN(std::unique_ptr<RdKafka::Conf> c,
                   conf({{"bootstrap.servers", brokers}, {"group.id", group}, {"enable.auto.commit", "false"}}));
  std::string errstr;
  // create() copies the configuration, so c can be freed when this function returns.
  std::unique_ptr<RdKafka::KafkaConsumer> k(RdKafka::KafkaConsumer::create(c.get(), errstr));
  if (k == nullptr) return errors::New(errstr);
  return k;
}

// Turns a deadline into a timeout for one call. The floor of 1 ms gives a passed deadline one
// brief try and keeps negative values, which librdkafka can take as "wait forever", out of the
// calls.
int millis(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 1 ? 1 : static_cast<int>(left);
}

void freeAll(std::vector<RdKafka::TopicPartition*>& partitions) {
  for (RdKafka::TopicPartition* p : partitions) delete p;
  partitions.clear();
}

}  // namespace

// An unset and an empty variable both give nullopt, which tells the caller that there is no
// cluster.
std::optional<KafkaConfig> SharedCluster() {
  const char* brokers = std::getenv("DRIVER_TEST_KAFKA_BROKERS");
  if (brokers == nullptr || *brokers == '\0') return std::nullopt;
  KafkaConfig c;
  std::string list = brokers;
  size_t start = 0;
  // "a,,b" gives {"a", "b"}, since empty pieces are dropped. With "a," start ends up equal to the
  // size, where substr still yields an empty string instead of throwing.
  while (start <= list.size()) {
    const size_t comma = list.find(',', start);
    const std::string one = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!one.empty()) c.Brokers.push_back(one);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  c.GroupID = UniqueName("group");
  return c;
}

// The process id separates concurrent test processes and the atomic counter separates calls within
// one, whatever the prefix: in process 42, "group-42-0" may be followed by "reader-42-1".
std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> next{0};
  return fmt::format("{}-{}-{}", prefix, ::getpid(), next.fetch_add(1));
}

errors::Result<std::unique_ptr<Peer>> Peer::Connect(const std::string& brokers) {
  std::unique_ptr<Peer> peer(new Peer(brokers));
  // Zero linger sends each message at once instead of waiting for a batch to fill.
  ASSIGN_OR_RETURN(std::unique_ptr<RdKafka::Conf> c, conf({{"bootstrap.servers", brokers}, {"linger.ms", "0"}}));
  std::string errstr;
  peer->producer_.reset(RdKafka::Producer::create(c.get(), errstr));
  if (peer->producer_ == nullptr) return errors::New(errstr);
  return peer;
}

Peer::~Peer() = default;

// Polls until the topic is listed without an error and with at least one partition, because a
// newly created topic can take a while to show up in the metadata.
errors::Result<int32_t> Peer::Partitions(const std::string& topic, std::chrono::seconds bound) {
  const Clock::time_point deadline = Clock::now() + bound;
  std::string errstr;
  std::unique_ptr<RdKafka::Topic> handle(RdKafka::Topic::create(producer_.get(), topic, nullptr, errstr));
  if (handle == nullptr) return errors::New(errstr);
  while (true) {
    RdKafka::Metadata* raw = nullptr;
    RdKafka::ErrorCode rc = producer_->metadata(false, handle.get(), &raw, millis(deadline));
    // The caller owns the metadata that librdkafka allocates, so each round frees its own copy.
    std::unique_ptr<RdKafka::Metadata> metadata(raw);
    if (rc == RdKafka::ERR_NO_ERROR) {
      for (const RdKafka::TopicMetadata* t : *metadata->topics()) {
        if (t->topic() == topic && t->err() == RdKafka::ERR_NO_ERROR && !t->partitions()->empty()) {
          return static_cast<int32_t>(t->partitions()->size());
        }
      }
    }
    if (Clock::now() >= deadline) return errors::Errorf("no metadata for {}: {}", topic, RdKafka::err2str(rc));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Collects through Find's predicate: with count 3 it answers false, false, true, and the third
// record ends the search. Order holds within a partition, not across partitions.
errors::Result<std::vector<Record>> Peer::Read(const std::string& topic, size_t count, std::chrono::seconds bound) {
  std::vector<Record> out;
  errors::Result<Record> last = Find(
      topic,
      [&](const Record& r) {
        out.push_back(r);
        return out.size() >= count;
      },
      bound);
  if (!last.ok()) return errors::Errorf("read {} of {} messages of {}", out.size(), count, topic);
  return out;
}

errors::Result<Record> Peer::Find(const std::string& topic, const std::function<bool(const Record&)>& match,
                                  std::chrono::seconds bound) {
  // Set before the partition lookup, so time spent there is taken from the same bound.
  const Clock::time_point deadline = Clock::now() + bound;
  ASSIGN_OR_RETURN(int32_t partitions, Partitions(topic, bound));
  ASSIGN_OR_RETURN(std::unique_ptr<RdKafka::KafkaConsumer> k, consumer(brokers_, UniqueName("reader")));
  std::vector<RdKafka::TopicPartition*> assignment;
  for (int32_t p = 0; p < partitions; ++p) {
    assignment.push_back(RdKafka::TopicPartition::create(topic, p, RdKafka::Topic::OFFSET_BEGINNING));
  }
  // Assigning partitions directly, from the beginning, avoids a group rebalance and includes
  // messages written before the call. The list is copied, so it can be freed right after.
  RdKafka::ErrorCode rc = k->assign(assignment);
  freeAll(assignment);
  if (rc != RdKafka::ERR_NO_ERROR) return errors::New(RdKafka::err2str(rc));
  while (Clock::now() < deadline) {
    // The short poll lets the loop recheck the deadline; timeouts and other consumer errors just
    // lead to another try.
    std::unique_ptr<RdKafka::Message> m(k->consume(100));
    if (m == nullptr || m->err() != RdKafka::ERR_NO_ERROR) continue;
    Record r{m->partition(), m->offset(), "", ""};
    // A null key or payload becomes an empty string, so a predicate can't tell null from empty.
    if (m->key_pointer() != nullptr) r.key.assign(static_cast<const char*>(m->key_pointer()), m->key_len());
    if (m->payload() != nullptr) r.value.assign(static_cast<const char*>(m->payload()), m->len());
    if (match(r)) {
      k->close();
      return r;
    }
  }
  k->close();
  return errors::Errorf("no such message in {}", topic);
}

// The high watermark is the offset the next message will get: a new partition holding three plain
// messages reports 3. All partitions share one deadline.
errors::Result<std::vector<int64_t>> Peer::EndOffsets(const std::string& topic, int32_t partitions,
                                                      std::chrono::seconds bound) {
  const Clock::time_point deadline = Clock::now() + bound;
  std::vector<int64_t> out;
  for (int32_t p = 0; p < partitions; ++p) {
    int64_t low = 0, high = 0;
    RdKafka::ErrorCode rc = producer_->query_watermark_offsets(topic, p, &low, &high, millis(deadline));
    if (rc != RdKafka::ERR_NO_ERROR) return errors::New(RdKafka::err2str(rc));
    out.push_back(high);
  }
  return out;
}

// Uses the group's id without subscribing, so it reads the offsets without taking partitions from
// running members. A partition with no commit yields librdkafka's negative invalid offset.
errors::Result<std::vector<int64_t>> Peer::Committed(const std::string& group, const std::string& topic,
                                                     int32_t partitions, std::chrono::seconds bound) {
  ASSIGN_OR_RETURN(std::unique_ptr<RdKafka::KafkaConsumer> k, consumer(brokers_, group));
  std::vector<RdKafka::TopicPartition*> query;
  for (int32_t p = 0; p < partitions; ++p) query.push_back(RdKafka::TopicPartition::create(topic, p));
  const RdKafka::ErrorCode rc =
      k->committed(query, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()));
  std::vector<int64_t> out;
  // Offsets are copied out before freeAll deletes the objects holding them.
  for (RdKafka::TopicPartition* p : query) out.push_back(p->offset());
  freeAll(query);
  k->close();
  if (rc != RdKafka::ERR_NO_ERROR) return errors::New(RdKafka::err2str(rc));
  return out;
}

errors::Error Peer::ProduceTo(const std::string& topic, int32_t partition, const std::string& key,
                              const std::string& value, std::chrono::seconds bound) {
  // RK_MSG_COPY makes librdkafka take its own copy of the payload, so value needn't outlive the
  // call and the const_cast leads to no write.
  RdKafka::ErrorCode rc =
      producer_->produce(topic, partition, RdKafka::Producer::RK_MSG_COPY, const_cast<char*>(value.data()),
                         value.size(), key.data(), key.size(), 0, nullptr);
  if (rc != RdKafka::ERR_NO_ERROR) return errors::New(RdKafka::err2str(rc));
  // produce() only queues the message; flush waits for the queue to empty and returns an error if
  // the bound runs out first.
  rc = producer_->flush(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()));
  if (rc != RdKafka::ERR_NO_ERROR) return errors::New(RdKafka::err2str(rc));
  return {};
}

}  // namespace mq::kafkatest
