#ifndef JSVM_CRC_H_
#define JSVM_CRC_H_

// Table-driven CRCs for scripts (the global `crc`) and for native callers.
// Crc16, Crc32 and Crc64 build one 256-entry table per polynomial on first
// use and keep it for their own lifetime; each runtime owns one of each.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>

#include "absl/base/thread_annotations.h"
#include "sdk/sync/mutex.h"

namespace jsvm {

namespace internal {

// A cache of tables keyed by polynomial. Look-ups read an immutable map
// through an atomic pointer and take no lock; building a missing table is
// serialised by `lock`, which looks again before building, so each table is
// built at most once. Entries are never removed. Thread-safe.
template <class T>
class CrcTableCache {
 public:
  using Table = std::array<T, 256>;

  CrcTableCache() : tabs_(std::make_shared<const Map>()) {}

  const Table& computeIfAbsent(T poly) {
    if (const Table* t = find(poly)) return *t;
    concurrent::MutexLock guard(&lock_);
    if (const Table* t = find(poly)) return *t;
    auto table = std::make_shared<const Table>(build(poly));
    auto next = std::make_shared<Map>(*tabs_.load(std::memory_order_acquire));
    next->emplace(poly, table);
    tabs_.store(std::move(next), std::memory_order_release);
    builds_.fetch_add(1, std::memory_order_relaxed);
    return *table;
  }

  // Tables built so far.
  int builds() const { return builds_.load(std::memory_order_relaxed); }

 private:
  using Map = std::map<T, std::shared_ptr<const Table>>;

  const Table* find(T poly) const {
    std::shared_ptr<const Map> tabs = tabs_.load(std::memory_order_acquire);
    auto it = tabs->find(poly);
    // Tables are never removed, so the table outlives this snapshot.
    return it == tabs->end() ? nullptr : it->second.get();
  }

  // Reflected table: entry i is i shifted right eight times, XOR `poly`
  // after each shift that drops a 1 bit.
  static Table build(T poly) {
    Table t{};
    for (unsigned i = 0; i < 256; ++i) {
      T r = static_cast<T>(i);
      for (int k = 0; k < 8; ++k) r = (r & 1) ? static_cast<T>((r >> 1) ^ poly) : static_cast<T>(r >> 1);
      t[i] = r;
    }
    return t;
  }

  // Replaced (never mutated) under lock_; read without it.
  std::atomic<std::shared_ptr<const Map>> tabs_;
  concurrent::Mutex lock_;
  std::atomic<int> builds_{0};
};

}  // namespace internal

// CRC-16 with a caller-chosen polynomial in reversed notation (its low 16
// bits): start 0xFFFF, right-shifting table update, no final XOR. With
// 0xA001 it equals CRC-16/MODBUS. Thread-safe.
class Crc16 {
 public:
  uint16_t Checksum(std::span<const uint8_t> data, uint16_t poly);
  int builds() const { return tabs_.builds(); }
 private:
  internal::CrcTableCache<uint16_t> tabs_;
};

// Reflected CRC-32, polynomial in reversed notation, start and final XOR
// 0xFFFFFFFF: 0xEDB88320 gives CRC-32 (ISO-HDLC), 0x82F63B78 CRC-32C.
// Thread-safe.
class Crc32 {
 public:
  uint32_t Checksum(std::span<const uint8_t> data, uint32_t poly);
  int builds() const { return tabs_.builds(); }
 private:
  internal::CrcTableCache<uint32_t> tabs_;
};

// Reflected CRC-64, polynomial in reversed notation, start and final XOR all
// ones: 0xC96C5795D7870F42 gives CRC-64/XZ. Thread-safe.
class Crc64 {
 public:
  uint64_t Checksum(std::span<const uint8_t> data, uint64_t poly);
  int builds() const { return tabs_.builds(); }
 private:
  internal::CrcTableCache<uint64_t> tabs_;
};

// CRC-16/MODBUS over the fixed table crcModbusTab. Stateless, thread-safe.
class CrcModbus {
 public:
  static uint16_t Checksum(std::span<const uint8_t> data);
};

}  // namespace jsvm

#endif  // JSVM_CRC_H_
