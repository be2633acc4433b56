#ifndef SDK_LINK_DEVICE_TABLES_H_
#define SDK_LINK_DEVICE_TABLES_H_

#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include <absl/base/thread_annotations.h>

#include "sdk/entity/entity.h"
#include "sdk/errors/result.h"
#include "sdk/sync/mutex.h"

namespace driver {

// Which table lists each device, as the last accepted start configuration
// said. Immutable once built.
struct DeviceTables {
  // cacheConfig: device id -> the last table (in document order) listing it.
  std::unordered_map<std::string, std::string> cacheConfig;
  // cacheConfigNum: device id -> every table listing it.
  std::unordered_map<std::string, std::set<std::string>> cacheConfigNum;
};

// Builds both tables from a start configuration.
std::shared_ptr<const DeviceTables> BuildDeviceTables(const entity::Instance& instance);

// The device-to-table tables shared by the start stream (writer) and the
// point and warning writers (readers). A new configuration is built aside
// and published whole, so a reader sees the old tables or the new ones,
// never a half-filled table. Thread-safe.
class DeviceTableIndex {
 public:
  DeviceTableIndex();

  void Publish(std::shared_ptr<const DeviceTables> tables);
  std::shared_ptr<const DeviceTables> Snapshot() const;

  // The table of `device` for a record that came without one:
  // "传入表id为空且未在配置中找到" when no table lists it,
  // "传入表id为空且在配置中找到多个表id" when several do.
  errors::Result<std::string> TableOf(const std::string& device) const;

 private:
  mutable concurrent::Mutex mu_;
  std::shared_ptr<const DeviceTables> tables_ ABSL_GUARDED_BY(mu_);
};

}  // namespace driver

#endif  // SDK_LINK_DEVICE_TABLES_H_
