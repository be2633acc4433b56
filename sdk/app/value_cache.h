#ifndef SDK_APP_VALUE_CACHE_H_
#define SDK_APP_VALUE_CACHE_H_

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include <absl/base/thread_annotations.h>

#include "sdk/sync/mutex.h"

namespace driver {

// The previous value of every tag whose rule needs one, keyed by
// "<table>__<device>__<tag>". Entries live as long as the process; their
// number is bounded by the configured tags. Each lookup and each replacement
// is atomic on its own; nothing spans a lookup and a later replacement.
// Thread-safe: sharded so concurrent writers rarely meet.
class ValueCache {
 public:
  std::optional<double> Load(const std::string& key) const {
    const Shard& s = ShardOf(key);
    concurrent::MutexLock l(&s.mu);
    auto it = s.values.find(key);
    if (it == s.values.end()) return std::nullopt;
    return it->second;
  }

  void Store(const std::string& key, double value) {
    Shard& s = ShardOf(key);
    concurrent::MutexLock l(&s.mu);
    s.values[key] = value;
  }

 private:
  static constexpr size_t kShards = 32;
  struct Shard {
    mutable concurrent::Mutex mu;
    std::unordered_map<std::string, double> values ABSL_GUARDED_BY(mu);
  };
  Shard& ShardOf(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }
  const Shard& ShardOf(const std::string& key) const { return shards_[std::hash<std::string>{}(key) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace driver

#endif  // SDK_APP_VALUE_CACHE_H_
