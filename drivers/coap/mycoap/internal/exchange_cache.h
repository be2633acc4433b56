#ifndef DRIVERS_COAP_MYCOAP_INTERNAL_EXCHANGE_CACHE_H_
#define DRIVERS_COAP_MYCOAP_INTERNAL_EXCHANGE_CACHE_H_

// Deduplication of confirmable requests (RFC 7252 section 4.5): a sender
// that misses our acknowledgement sends the same message again, with the
// same message ID, and every copy must be acknowledged while the request is
// processed once. The cache remembers, per sender and message ID, the
// acknowledgement bytes sent, for the exchange lifetime.
//
// Lifecycle of one exchange:
//  - Begin of a new key marks it in progress and hands out a ticket;
//  - a Begin of the same key meanwhile is told kInProgress (send nothing:
//    the reply is on its way);
//  - Answer with the ticket stores the reply: later Begins are told
//    kAnswered with those bytes;
//  - Forget with the ticket drops an exchange that produced no reply, so a
//    retransmission is processed again.
// An entry lives for the lifetime from its Begin. The cache holds at most
// maxEntries entries and maxBytes bytes (keys plus replies); to make room
// the oldest entries go first, in progress or not, and each counts as an
// eviction. A ticket whose entry is gone changes nothing. A limit of zero
// turns deduplication off: every Begin is kNew and nothing is kept.
//
// One sender's replies together hold at most maxSenderBytes: an Answer past
// it keeps nothing (the exchange is forgotten, counted in Refused), so that
// one sender's long replies cannot push out other senders' exchanges.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include <absl/container/flat_hash_map.h>

#include <absl/base/thread_annotations.h>

#include "drivers/coap/mycoap/address.h"
#include "sdk/sync/mutex.h"

namespace mycoap::internal {

// EXCHANGE_LIFETIME of RFC 7252 with its default transmission parameters.
inline constexpr std::chrono::seconds kExchangeLifetime{247};

// The key of an exchange: the sender's endpoint and the message ID, in a
// fixed buffer (no allocation per message).
class ExchangeKey {
 public:
  ExchangeKey(const Address& from, uint16_t message_id);
  // A sender named by other bytes than its address alone (a DTLS session's
  // sender: its address and its identity's tag), at most kMaxSender bytes.
  ExchangeKey(std::string_view sender, uint16_t message_id);
  static constexpr size_t kMaxSender = 38;
  std::string_view view() const { return std::string_view(bytes_, size_); }
  operator std::string_view() const { return view(); }  // NOLINT: a key is its bytes

 private:
  char bytes_[40];
  size_t size_ = 0;
};

// Thread-safe.
class ExchangeCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Options {
    size_t maxEntries = 0;
    size_t maxBytes = 0;
    size_t maxSenderBytes = SIZE_MAX;
    std::chrono::steady_clock::duration lifetime = kExchangeLifetime;
    Clock now = [] { return std::chrono::steady_clock::now(); };
  };

  enum class State { kNew, kInProgress, kAnswered };

  struct Begun {
    State state = State::kNew;
    uint64_t ticket = 0;  // kNew: for Answer or Forget
    std::string reply;    // kAnswered: the bytes to send again
  };

  explicit ExchangeCache(Options options);

  Begun Begin(std::string_view key);
  void Answer(std::string_view key, uint64_t ticket, std::string reply);
  void Forget(std::string_view key, uint64_t ticket);

  uint64_t Evicted() const;
  uint64_t Refused() const;
  size_t Entries() const;
  size_t Bytes() const;

 private:
  struct Entry {
    std::string key;
    uint64_t ticket = 0;
    std::chrono::steady_clock::time_point expires;
    bool answered = false;
    std::string reply;
  };
  using Order = std::list<Entry>;

  bool enabled() const { return options_.maxEntries > 0 && options_.maxBytes > 0; }
  void expire(std::chrono::steady_clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Evicts the oldest entries until the limits hold.
  void shrink() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void erase(Order::iterator it) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The live entry of `key` with `ticket`, or end.
  Order::iterator find(std::string_view key, uint64_t ticket) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Options options_;

  mutable concurrent::Mutex mu_;
  Order order_ ABSL_GUARDED_BY(mu_);  // oldest Begin first
  // Keys view the key strings inside order_'s nodes, which never move.
  absl::flat_hash_map<std::string_view, Order::iterator> index_ ABSL_GUARDED_BY(mu_);
  size_t bytes_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t nextTicket_ ABSL_GUARDED_BY(mu_) = 1;
  uint64_t evicted_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t refused_ ABSL_GUARDED_BY(mu_) = 0;
  // Reply bytes per sender (the key without its message ID).
  absl::flat_hash_map<std::string, size_t> senderBytes_ ABSL_GUARDED_BY(mu_);
};

}  // namespace mycoap::internal

#endif  // DRIVERS_COAP_MYCOAP_INTERNAL_EXCHANGE_CACHE_H_
