#ifndef DRIVERS_COAP_SERVICES_ACCESS_H_
#define DRIVERS_COAP_SERVICES_ACCESS_H_

// Who may write which device, as one start configuration (and the key
// file) says: the pre-shared keys DTLS sessions prove, by identity, and
// what each identity may write.
//
//  - A device's identity is its settings' pskIdentity, else its id; its key
//    is its own psk, else its table's (inherited like the other settings),
//    else the key file's line for its identity. A session with it writes
//    that device only.
//  - A table with a key (its psk, else the key file's line for its identity,
//    pskIdentity else the table id) gives a gateway identity: a session
//    with it writes every device of that table.
//  - A device with a key accepts no writes over plain UDP; devices without
//    keys are written over plain UDP as before.

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "drivers/coap/models/config.h"
#include "sdk/errors/result.h"

namespace services {

// Immutable once built; thread-safe to read.
class Access {
 public:
  enum class Verdict {
    kAllowed,
    kKeyedDeviceOverPlainUdp,  // the device has a key; the message came without DTLS
    kNotThisIdentity,          // the session's identity may not write the device
  };

  // What a message from a session proven with `identity` (empty: plain UDP)
  // may do to `device`.
  Verdict MayWrite(const std::string& identity, const std::string& device) const;

  // The key of every identity, for the DTLS endpoint.
  const std::map<std::string, std::string>& Keys() const { return keys_; }

  // Devices that have a key.
  size_t KeyedDevices() const { return keyed_.size(); }

 private:
  friend errors::Result<std::shared_ptr<const Access>> BuildAccess(
      const models::Config& config, const std::map<std::string, std::string>& file_keys,
      std::vector<std::string>* problems);

  struct Scope {
    bool table = false;  // the identity writes a table's devices (else one device)
    std::string id;      // that table's or device's id
  };
  std::map<std::string, std::string> keys_;                // identity -> key
  std::unordered_map<std::string, Scope> scopes_;          // identity -> what it writes
  std::unordered_map<std::string, std::string> tableOf_;   // device -> its (first) table
  std::unordered_set<std::string> keyed_;                  // devices with a key
};

// Builds the access rules of `config`, the keys of `file_keys` (identity ->
// key) filling in where the configuration sets none. An identity claimed
// twice with different keys or for different devices is kept for the first
// claim; each such conflict is described in `problems` (identity named,
// never the key).
errors::Result<std::shared_ptr<const Access>> BuildAccess(const models::Config& config,
                                                          const std::map<std::string, std::string>& file_keys,
                                                          std::vector<std::string>* problems);

// Reads a key file: one "identity key" pair per line, separated by blanks;
// blank lines and lines starting with '#' are skipped. Errors name the file
// and the line, never a key.
errors::Result<std::map<std::string, std::string>> ReadKeyFile(const std::string& path);

}  // namespace services

#endif  // DRIVERS_COAP_SERVICES_ACCESS_H_
