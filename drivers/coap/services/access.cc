/*
 * Turns a configuration and key-file entries into lookup tables that decide whether a message may
 * write a device. The map from ReadKeyFile feeds BuildAccess, which walks the tables in order and
 * records each identity's key and scope, and each device's table and whether it has a key.
 * MayWrite answers from those records alone, so configuration order matters wherever identities or
 * devices repeat.
 */
#include "drivers/coap/services/access.h"

#include <fstream>
#include <utility>

#include <fmt/format.h>

namespace services {

Access::Verdict Access::MayWrite(const std::string& identity, const std::string& device) const {
  if (identity.empty()) return keyed_.contains(device) ? Verdict::kKeyedDeviceOverPlainUdp : Verdict::kAllowed;
  auto scope = scopes_.find(identity);
  if (scope == scopes_.end()) return Verdict::kNotThisIdentity;
  if (!scope->second.table) return scope->second.id == device ? Verdict::kAllowed : Verdict::kNotThisIdentity;
  // A device listed by several tables counts for the first: with d1 in T1 and then T2, T1's
  // gateway identity is allowed and T2's gets kNotThisIdentity.
  auto table = tableOf_.find(device);
  return table != tableOf_.end() && table->second == scope->second.id ? Verdict::kAllowed
                                                                       : Verdict::kNotThisIdentity;
}

errors::Result<std::shared_ptr<const Access>> BuildAccess(const models::Config& config,
                                                          const std::map<std::string, std::string>& file_keys,
                                                          std::vector<std::string>* problems) {
  auto access = std::make_shared<Access>();
  auto key_of = [&file_keys](const std::string& own, const std::string& identity) -> std::string {
    if (!own.empty()) return own;
    auto from_file = file_keys.find(identity);
    return from_file != file_keys.end() ? from_file->second : std::string();
  };
  // The first claim of an identity stays.
  auto claim = [&](const std::string& identity, const std::string& key, Access::Scope scope) -> bool {
    auto [known, added] = access->scopes_.try_emplace(identity, scope);
    if (added) {
      access->keys_.emplace(identity, key);
      return true;
    }
    // An identical claim is no conflict: a device listed by two tables with one key claims its
    // identity twice.
    if (known->second.table == scope.table && known->second.id == scope.id && access->keys_[identity] == key) {
      return true;
    }
    if (problems != nullptr) {
      problems->push_back(fmt::format("DTLS身份 {} 已被{} {} 使用,{} {} 的密钥未生效", identity,
                                      known->second.table ? "表" : "设备", known->second.id,
                                      scope.table ? "表" : "设备", scope.id));
    }
    return false;
  };
  for (const models::Table& table : config.Tables) {
    const models::Settings& model = table.DeviceConfig.Settings;
    const std::string table_identity = model.PskIdentity.empty() ? table.Id : model.PskIdentity;
    const std::string table_key = key_of(model.Psk, table_identity);
    if (!table_key.empty()) claim(table_identity, table_key, Access::Scope{true, table.Id});
    for (const models::Device& device : table.Devices) {
      // Recorded before the key check, so that a gateway identity also reaches devices without
      // keys.
      access->tableOf_.try_emplace(device.ID, table.Id);
      const models::Settings& own = device.DeviceConfig.Settings;
      const std::string identity = own.PskIdentity.empty() ? device.ID : own.PskIdentity;
      // Only the table's psk is inherited, not a table key found in the file: if the file names
      // just T1, T1 gets a gateway identity while its device d1 stays without a key.
      const std::string key = key_of(!own.Psk.empty() ? own.Psk : model.Psk, identity);
      if (key.empty()) continue;
      // Marked whatever the claim's outcome: a device that loses its identity to an earlier claim
      // still refuses plain UDP.
      access->keyed_.insert(device.ID);
      claim(identity, key, Access::Scope{false, device.ID});
    }
  }
  return std::shared_ptr<const Access>(std::move(access));
}

errors::Result<std::map<std::string, std::string>> ReadKeyFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return errors::Errorf("DTLS密钥文件 {} 无法读取", path);
  std::map<std::string, std::string> keys;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    size_t start = 0;
    while (start < line.size() && blank(line[start])) ++start;
    size_t end = line.size();
    while (end > start && blank(line[end - 1])) --end;
    if (start == end || line[start] == '#') continue;
    size_t identity_end = start;
    while (identity_end < end && !blank(line[identity_end])) ++identity_end;
    // The key is the rest of the trimmed line, inner blanks included: "d1  a b" gives identity_end
    // 2, key_start 4 and end 7, so the key is "a b".
    size_t key_start = identity_end;
    while (key_start < end && blank(line[key_start])) ++key_start;
    if (key_start == end) return errors::Errorf("DTLS密钥文件 {} 第 {} 行没有密钥", path, number);
    keys[line.substr(start, identity_end - start)] = line.substr(key_start, end - key_start);
  }
  // The loop ends on end of file and on a read failure alike; bad() singles out the failure, so a
  // partial map is not returned.
  if (in.bad()) return errors::Errorf("DTLS密钥文件 {} 读取错误", path);
  return keys;
}

}  // namespace services
