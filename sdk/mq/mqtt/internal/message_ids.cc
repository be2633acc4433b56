/*
 * Pairs message ids with their answers in whichever order the two arrive, using one table for
 * filed entries and one for early answers.
 */
#include "sdk/mq/mqtt/internal/message_ids.h"

#include <utility>

namespace mq::internal {

std::optional<errors::Error> MessageIds::TakeEarly(int mid) {
  auto it = early_.find(mid);
  if (it == early_.end()) return std::nullopt;
  errors::Error result = std::move(it->second);
  // Erased so that a later message reusing this id cannot pick up the old answer.
  early_.erase(it);
  return result;
}

std::optional<MessageIds::Entry> MessageIds::Answer(int mid, errors::Error* result) {
  auto it = filed_.find(mid);
  if (it == filed_.end()) {
    // `result` is moved from only on this path; when an entry is returned, the caller still owns
    // it.
    early_[mid] = std::move(*result);
    return std::nullopt;
  }
  Entry entry = std::move(it->second);
  filed_.erase(it);
  return entry;
}

void MessageIds::DropIf(const std::function<bool(const Entry&)>& keep, const std::function<void(Entry)>& dropped) {
  for (auto it = filed_.begin(); it != filed_.end();) {
    if (keep(it->second)) {
      ++it;
      continue;
    }
    // `dropped` runs in mid-iteration, so it must not change this table.
    dropped(std::move(it->second));
    it = filed_.erase(it);
  }
}

}  // namespace mq::internal
