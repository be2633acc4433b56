#ifndef DRIVERS_COAP_SERVICES_COAP_DRIVER_H_
#define DRIVERS_COAP_SERVICES_COAP_DRIVER_H_

// The CoAP driver: builds routes and devices from the configuration the
// platform pushes, serves them on the CoAP listener, and hands every message
// on a route to the route's parse script (see handler.h).

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <absl/base/thread_annotations.h>

#include "drivers/coap/models/coap_setting.h"
#include "drivers/coap/models/config.h"
#include "drivers/coap/mycoap/mycoap.h"
#include "drivers/coap/services/handler.h"
#include "jsvm/vm.h"
#include "sdk/config/config.h"
#include "sdk/context/context.h"
#include "sdk/driver/driver.h"
#include "sdk/sync/mutex.h"

namespace services {

// Where and how the driver serves, from the process configuration.
struct DriverOptions {
  std::string network = "udp";
  std::string address = ":5683";  // every local address
  // The listener's settings; with listener.dtls set it opens the secure
  // endpoint (coaps) beside the plain socket, with the driver's key table
  // (listener.keys is the driver's own, whatever is set here).
  mycoap::MyCoap::Options listener;
  jsvm::Options script;
  // The longest a start may take to build; zero: no limit.
  std::chrono::nanoseconds startTimeout{std::chrono::seconds(60)};
  // The broker's kind (mq.type) and the project, which with a table and a
  // device id make a point's topic: ids that cannot be part of it are
  // refused when a configuration is built.
  std::string mqType = "mqtt";
  std::string project = "default";
  // A file of DTLS keys ("identity key" per line), read when the driver is
  // made (problems logged) and at every start; empty: none.
  std::string keyFile;
};
DriverOptions OptionsFrom(const driver::Config& config);

// CoapDriver implements driver::Driver for CoAP devices.
//
// Every Start builds a new configuration aside: one script runtime, the
// route table (URL to parse functions) and the device table (merged data
// points), and installs them together with the App as one immutable
// snapshot. The listener binds its socket once, at the first Start that
// builds routes, and keeps it; later starts swap their routes in while it
// serves, so a new configuration takes effect at once, and messages already
// being handled finish on the configuration they began with. A start whose
// build stops early (no tables, no runtime) serves no routes: every
// confirmable message then gets 4.04. A runtime goes away with the last
// message that uses it.
//
// Thread-safe.
class CoapDriver final : public driver::Driver {
 public:
  explicit CoapDriver(DriverOptions options);
  ~CoapDriver() override;
  CoapDriver(const CoapDriver&) = delete;
  CoapDriver& operator=(const CoapDriver&) = delete;

  errors::Result<entity::Dynamic> BatchRun(const context::Context& ctx, driver::App& app,
                                           const entity::BatchCommand& command) override;
  errors::Result<entity::Dynamic> Debug(const context::Context& ctx, driver::App& app,
                                        const entity::Bytes& data) override;
  errors::Result<entity::Dynamic> HttpProxy(const context::Context& ctx, driver::App& app, const std::string& type,
                                            const driver::HeaderMap& header, const entity::Bytes& body) override;
  errors::Result<entity::Dynamic> Run(const context::Context& ctx, driver::App& app,
                                      const entity::Command& command) override;
  errors::Result<std::string> Schema(const context::Context& ctx, driver::App& app) override;
  errors::Error Start(const context::Context& ctx, driver::App& app, const std::string& config) override;
  errors::Error Stop(const context::Context& ctx, driver::App& app) override;
  errors::Result<entity::Dynamic> WriteTag(const context::Context& ctx, driver::App& app,
                                           const entity::Command& command) override;
  // The listener's datagrams and requests, the scripts' calls, the access
  // refusals; ready once a start was applied and the listener is bound.
  void DescribeMetrics(metrics::Registry& registry) override;

  // The UDP port the listener holds; 0 while nothing listens. For tests.
  int ListenPort() const;
  // The secure endpoint's port; 0 while it does not listen. For tests.
  int SecurePort() const;
  // The keys the secure endpoint's handshakes look up: every accepted start
  // replaces them with its access rules' keys, which closes the sessions
  // whose key was removed or changed.
  const mycoap::dtls::KeyStore& Keys() const { return *keys_; }
  // The listener's counters, for tests and diagnostics; null before the
  // first listener.
  const mycoap::MyCoap* Listener() const;
  // The access rules in force (null before the first start that built
  // routes), and the points refused by them so far.
  std::shared_ptr<const Access> CurrentAccess() const;
  const Refusals& AccessRefusals() const { return *refusals_; }

 private:
  // What a build produces.
  struct Built {
    std::map<std::string, std::shared_ptr<const models::CoapSetting>> routes;
    std::shared_ptr<DeviceTable> devices = std::make_shared<DeviceTable>();
    std::shared_ptr<const Access> access;
    bool complete = false;  // went through every step: serve it
  };

  // Builds `config`; fails, with nothing to install, when `ctx` is
  // cancelled or past its deadline before the build is through.
  errors::Result<Built> handler(const context::Context& ctx, models::Config& config);
  // Why the build under `ctx` must stop, if it must.
  errors::Error buildStopped(const context::Context& ctx) const;
  // Runs `script` and fetches its functions into `route`; false (logged)
  // on failure.
  static bool fetchFunctions(jsvm::Vm& vm, const std::string& script, const std::string& owner,
                             std::optional<context::Clock::time_point> deadline, models::CoapSetting& route);
  // The routes of `built` as a multiplexer whose handlers are bound to them.
  std::shared_ptr<const mycoap::ServeMux> serveMux(const Built& built, driver::App& app) const;
  // The access rules of `config` with the key file's keys; problems logged.
  std::shared_ptr<const Access> access(const context::Context& ctx, const models::Config& config) const;
  // Serves `mux`: swaps it into the listener, or starts one (its socket
  // bound and its thread running, else an error and nothing changed).
  errors::Error serve(const context::Context& ctx, std::shared_ptr<const mycoap::ServeMux> mux)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const DriverOptions options_;
  const std::shared_ptr<Refusals> refusals_ = std::make_shared<Refusals>();
  const std::shared_ptr<ScriptCounters> scripts_ = std::make_shared<ScriptCounters>();
  // Starts whose listener could not open.
  std::atomic<uint64_t> listenFailures_{0};
  // Shared with every listener this driver opens (thread-safe itself).
  const std::shared_ptr<mycoap::dtls::KeyStore> keys_ = std::make_shared<mycoap::dtls::KeyStore>();

  // Serialises whole starts, builds included, so that starts that overlap
  // (each start request runs on a thread of its own) are installed in the
  // order they took it, never interleaved. Taken before mu_.
  concurrent::Mutex start_mu_ ABSL_ACQUIRED_BEFORE(mu_);

  // The driver's lock. It guards the installed configuration and the
  // listener; message handlers never take it (they hold the snapshot their
  // route was built with).
  mutable concurrent::Mutex mu_;
  std::shared_ptr<const Access> access_ ABSL_GUARDED_BY(mu_);
  bool applied_ ABSL_GUARDED_BY(mu_) = false;  // a start was installed
  std::unique_ptr<mycoap::MyCoap> mc_ ABSL_GUARDED_BY(mu_);
  std::thread serving_ ABSL_GUARDED_BY(mu_);  // runs mc_'s ListenAndServer
  // Set by the serving thread when ListenAndServer returned: the next
  // Start opens a new listener.
  std::shared_ptr<std::atomic<bool>> ended_ ABSL_GUARDED_BY(mu_);
};

// tagsMerge: the device's data points, each completed with the rule fields
// (fixed, mod, tagValue, range) it lacks from the table's data point of the
// same id, plus the table's data points the device does not name. The order
// is not fixed.
std::vector<models::Tag> tagsMerge(const std::vector<models::Tag>& table, const std::vector<models::Tag>& device);

}  // namespace services

#endif  // DRIVERS_COAP_SERVICES_COAP_DRIVER_H_
