/*
 * Decodes configured keys and serves them by identity from a table that is never changed once
 * published. Replace builds a new table without the lock, then swaps it in under mu_. Find holds
 * mu_ just long enough to copy the table pointer and searches afterwards, so lookups work on one
 * consistent table. A key handed out stays alive after its table is replaced.
 */
#include <openssl/crypto.h>

#include <utility>
#include <vector>

#include "drivers/coap/mycoap/dtls/dtls_endpoint.h"

namespace mycoap::dtls {

namespace {

constexpr std::string_view kHexPrefix = "hex:";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Key bytes that are wiped when the last session using them lets go.
struct Secret {
  std::string bytes;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::shared_ptr<const std::string> Share(std::string bytes) {
  auto secret = std::make_shared<Secret>(Secret{std::move(bytes)});
  // Points at the string but shares ownership of the whole Secret, so the wiping destructor runs
  // when the last holder lets go.
  return std::shared_ptr<const std::string>(secret, &secret->bytes);
}

}  // namespace

errors::Result<std::string> DecodeKey(std::string_view text) {
  std::string bytes;
  // Text without this exact lower-case prefix is taken byte for byte as the key.
  if (text.starts_with(kHexPrefix)) {
    const std::string_view digits = text.substr(kHexPrefix.size());
    if (digits.empty() || digits.size() % 2 != 0) {
      return errors::New("a hex: key needs an even number of hexadecimal digits");
    }
    bytes.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
      const int high = HexDigit(digits[i]);
      const int low = HexDigit(digits[i + 1]);
      if (high < 0 || low < 0) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return errors::New("a hex: key may hold only hexadecimal digits");
      }
      // For example "6b" gives 6 * 16 + 11 = 107, the byte 'k'.
      bytes.push_back(static_cast<char>(high * 16 + low));
    }
  } else {
    bytes.assign(text);
  }
  if (bytes.empty()) return errors::New("the key is empty");
  if (bytes.size() > kMaxKeyLength) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return errors::Errorf("the key is longer than {} bytes", kMaxKeyLength);
  }
  return bytes;
}

struct KeyStore::Table {
  // The transparent std::less<> lets Find search with a string_view without building a string.
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> keys;
};

// Starting with an empty table means readers never meet a null table_.
KeyStore::KeyStore() : table_(std::make_shared<const Table>()) {}

KeyStore::~KeyStore() = default;

// An error does not mean nothing changed: the accepted entries take effect, and a refused identity
// loses any key it had before. An empty map removes all keys.
errors::Error KeyStore::Replace(std::map<std::string, std::string> identity_to_key) {
  auto table = std::make_shared<Table>();
  std::vector<std::string> refused;
  for (auto& [identity, text] : identity_to_key) {
    errors::Result<std::string> key = DecodeKey(text);
    // Wiped before the checks below, so refused entries are covered too.
    OPENSSL_cleanse(text.data(), text.size());
    if (identity.empty() || identity.size() > kMaxIdentityLength) {
      refused.push_back(fmt::format("identity of {} bytes (1 to {} allowed)", identity.size(), kMaxIdentityLength));
      continue;
    }
    if (!key.ok()) {
      refused.push_back(fmt::format("{:?}: {}", identity, key.error()));
      continue;
    }
    table->keys.emplace(identity, Share(std::move(key).value()));
  }
  {
    concurrent::MutexLock lock(&mu_);
    table_ = std::move(table);
    // Raised after the swap and under the same lock, so whoever acquires the new generation finds
    // this table or a later one.
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  if (refused.empty()) return errors::Error();
  return errors::Errorf("coaps: keys left out: {}", fmt::join(refused, "; "));
}

std::shared_ptr<const std::string> KeyStore::Find(std::string_view identity) const {
  std::shared_ptr<const Table> table;
  {
    concurrent::MutexLock lock(&mu_);
    table = table_;
  }
  auto it = table->keys.find(identity);
  return it != table->keys.end() ? it->second : nullptr;
}

std::optional<std::string> KeyStore::Key(std::string_view identity) const {
  std::shared_ptr<const std::string> key = Find(identity);
  if (key == nullptr) return std::nullopt;
  return *key;
}

size_t KeyStore::Size() const {
  concurrent::MutexLock lock(&mu_);
  return table_->keys.size();
}

}  // namespace mycoap::dtls
