#ifndef SDK_MQ_MQTT_INTERNAL_MESSAGE_IDS_H_
#define SDK_MQ_MQTT_INTERNAL_MESSAGE_IDS_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>

#include "sdk/errors/error.h"
#include "sdk/mq/internal/pending_operations.h"

namespace mq::internal {

// What each message id the MQTT library handed out stands for until the
// broker's answer (or, at QoS 0, the write) completes it. The library can
// finish a message before mosquitto_publish (or _subscribe) has returned its
// id to the caller; such an answer is kept as early until the caller comes
// to file the id, which it always does.
//
// Not thread-safe: the backend guards it with its own lock.
class MessageIds {
 public:
  enum class Kind { kPublish, kSubscribe, kUnsubscribe, kProbe };

  struct Entry {
    Kind kind;
    // Whom to tell; nullptr when nobody is told (a probe, a message of the
    // reconnect buffer). Once its deadline has passed it stays filed,
    // completed, so that a late answer for this id does not pass for
    // another message's.
    PendingOperations::Ticket ticket;
  };

  // The answer that came for `mid` before it was filed, taken out; nothing
  // when none came.
  std::optional<errors::Error> TakeEarly(int mid);
  // Files `entry` under `mid` (replacing what was filed under it).
  void File(int mid, Entry entry) { filed_[mid] = std::move(entry); }

  // The broker's (or the write's) answer for `mid`: the entry filed under
  // it, taken out; or, when none is filed yet, nothing, and `result` is
  // kept as the early answer for TakeEarly.
  std::optional<Entry> Answer(int mid, errors::Error* result);

  // Takes out every filed entry for which `keep` is false and hands it to
  // `dropped`.
  void DropIf(const std::function<bool(const Entry&)>& keep, const std::function<void(Entry)>& dropped);
  // Forgets every filed entry; early answers stay for their callers.
  void Clear() { filed_.clear(); }

  // The number of filed entries.
  size_t Size() const { return filed_.size(); }

 private:
  std::unordered_map<int, Entry> filed_;
  std::unordered_map<int, errors::Error> early_;
};

}  // namespace mq::internal

#endif  // SDK_MQ_MQTT_INTERNAL_MESSAGE_IDS_H_
