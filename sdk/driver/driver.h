#ifndef SDK_DRIVER_DRIVER_H_
#define SDK_DRIVER_DRIVER_H_

#include <map>
#include <string>
#include <vector>

#include "sdk/context/context.h"
#include "sdk/entity/dynamic.h"
#include "sdk/entity/entity.h"
#include "sdk/errors/result.h"

namespace metrics {
class Registry;
}  // namespace metrics

namespace driver {

class App;

// HTTP header names to their values, as forwarded by the platform.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// Driver is what every device driver implements. The platform link calls it
// once per platform request, each on a thread of its own, so calls arrive
// concurrently and Start may run again while an earlier start still serves;
// an implementation guards its own state. Each operation gets the App of its
// host. A returned error is answered to the platform with code 400 and the
// error's text; a result is JSON-encoded into the answer.
class Driver {
 public:
  virtual ~Driver() = default;

  // A command for several devices of one table.
  virtual errors::Result<entity::Dynamic> BatchRun(const context::Context& ctx, App& app,
                                                   const entity::BatchCommand& command) = 0;
  // A debug request with its raw body.
  virtual errors::Result<entity::Dynamic> Debug(const context::Context& ctx, App& app,
                                                const entity::Bytes& data) = 0;
  // An HTTP request relayed by the platform.
  virtual errors::Result<entity::Dynamic> HttpProxy(const context::Context& ctx, App& app, const std::string& type,
                                                    const HeaderMap& header, const entity::Bytes& body) = 0;
  // A command for one device.
  virtual errors::Result<entity::Dynamic> Run(const context::Context& ctx, App& app,
                                              const entity::Command& command) = 0;
  // The driver's configuration schema text.
  virtual errors::Result<std::string> Schema(const context::Context& ctx, App& app) = 0;
  // (Re)configures the driver from the JSON configuration the platform
  // pushed. Called again for every later start request, without a Stop in
  // between.
  virtual errors::Error Start(const context::Context& ctx, App& app, const std::string& config) = 0;
  // Called once at termination with a context that has no deadline.
  virtual errors::Error Stop(const context::Context& ctx, App& app) = 0;
  // Adds the driver's own metrics and readiness checks to `registry`.
  // Called once, before the platform link starts; what the collectors and
  // checks use must live until the host's teardown has called Stop. The
  // default adds nothing.
  virtual void DescribeMetrics(metrics::Registry& /*registry*/) {}
  // A tag-write command for one device.
  virtual errors::Result<entity::Dynamic> WriteTag(const context::Context& ctx, App& app,
                                                   const entity::Command& command) = 0;
};

}  // namespace driver

#endif  // SDK_DRIVER_DRIVER_H_
