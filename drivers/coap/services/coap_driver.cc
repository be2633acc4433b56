#include "drivers/coap/services/coap_driver.h"

#include <atomic>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drivers/coap/models/schema.h"
#include "sdk/config/duration.h"
#include "sdk/mq/topic.h"
#include "sdk/sync/thread.h"
#include "sdk/logger/logger.h"

namespace services {

namespace {

constexpr std::string_view kDriverId = "driver-coap";

}  // namespace

DriverOptions OptionsFrom(const driver::Config& config) {
  DriverOptions options;
  options.address = fmt::format(":{}", config.Coap.Port);
  options.listener.handlerThreads = config.Coap.HandlerThreads > 0 ? static_cast<int>(config.Coap.HandlerThreads)
                                                                   : mycoap::DefaultHandlerThreads();
  options.listener.receiveBuffer = config.Coap.ReceiveBuffer;
  options.listener.exchangeEntries = config.Coap.ExchangeEntries;
  options.listener.exchangeBytes = config.Coap.ExchangeBytes;
  options.listener.maxBodySize = config.Coap.MaxBodySize;
  options.listener.plainUdp = config.Coap.PlainUdp;
  if (config.Coap.Dtls.Enabled) {
    mycoap::dtls::Options dtls;
    dtls.address = fmt::format(":{}", config.Coap.Dtls.Port);
    // Its receiving threads handle what they decrypt to the end, as the
    // plain socket's do.
    dtls.threads = options.listener.handlerThreads;
    dtls.receiveBuffer = config.Coap.ReceiveBuffer;
    dtls.maxSessions = config.Coap.Dtls.MaxSessions;
    dtls.idleTimeout = std::chrono::ceil<std::chrono::seconds>(config.Coap.Dtls.IdleTimeout);
    dtls.maxHandshakes = config.Coap.Dtls.MaxHandshakes;
    options.listener.dtls = dtls;
  }
  options.keyFile = config.Coap.Dtls.PskFile;
  options.script.callTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.Script.Timeout);
  options.script.moduleFolders = config.Script.ModuleFolders;
  options.startTimeout = config.Script.StartTimeout;
  options.mqType = config.MQ.Type;
  options.project = config.Project;
  return options;
}

std::vector<models::Tag> tagsMerge(const std::vector<models::Tag>& table, const std::vector<models::Tag>& device) {
  // The device's data points by id, a later one replacing an earlier one,
  // in the order their ids first appear; then the table's that are new.
  std::vector<models::Tag> merged;
  std::unordered_map<std::string, size_t> index;
  for (const models::Tag& tag : device) {
    auto [at, added] = index.try_emplace(tag.ID, merged.size());
    if (added) {
      merged.push_back(tag);
    } else {
      merged[at->second] = tag;
    }
  }
  for (const models::Tag& tag : table) {
    auto at = index.find(tag.ID);
    if (at == index.end()) {
      index.emplace(tag.ID, merged.size());
      merged.push_back(tag);
      continue;
    }
    models::Tag& own = merged[at->second];
    if (!own.Fixed) own.Fixed = tag.Fixed;
    if (!own.Mod) own.Mod = tag.Mod;
    if (!own.TagValue) own.TagValue = tag.TagValue;
    if (!own.Range) own.Range = tag.Range;
  }
  return merged;
}

CoapDriver::CoapDriver(DriverOptions options) : options_(std::move(options)) {
  // Read once here, so that a file that cannot be read shows at start-up;
  // its keys take effect with the first start's access rules.
  if (!options_.keyFile.empty()) {
    if (errors::Result<std::map<std::string, std::string>> read = ReadKeyFile(options_.keyFile); !read.ok()) {
      logger::Errorf("{}", read.error());
    }
  }
}

CoapDriver::~CoapDriver() {
  std::unique_ptr<mycoap::MyCoap> mc;
  std::thread serving;
  {
    concurrent::MutexLock l(&mu_);
    mc = std::move(mc_);
    serving = std::move(serving_);
  }
  if (mc) mc->Close().IgnoreError();
  if (serving.joinable()) serving.join();
}

errors::Result<entity::Dynamic> CoapDriver::BatchRun(const context::Context&, driver::App&,
                                                     const entity::BatchCommand&) {
  return errors::New("未实现");
}

errors::Result<entity::Dynamic> CoapDriver::Debug(const context::Context& ctx, driver::App&, const entity::Bytes& data) {
  logger::WithContext(ctx).Debugf("debug {}", std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  return entity::Dynamic::List({entity::Dynamic::Int(1), entity::Dynamic::Int(2), entity::Dynamic::Int(3)});
}

errors::Result<entity::Dynamic> CoapDriver::HttpProxy(const context::Context& ctx, driver::App&, const std::string&,
                                                      const driver::HeaderMap&, const entity::Bytes&) {
  logger::WithContext(ctx).Debugf("httpProxy");
  return entity::Dynamic();
}

errors::Result<entity::Dynamic> CoapDriver::Run(const context::Context& ctx, driver::App&,
                                                const entity::Command& command) {
  logger::WithContext(ctx).Debugf(
      "{{Table:{} Id:{} SerialNo:{} Command:{}}}", command.Table, command.Id, command.SerialNo,
      std::string_view(reinterpret_cast<const char*>(command.Command.data()), command.Command.size()));
  return entity::Dynamic();
}

errors::Result<std::string> CoapDriver::Schema(const context::Context&, driver::App&) { return models::Schema(); }

errors::Result<entity::Dynamic> CoapDriver::WriteTag(const context::Context& ctx, driver::App&,
                                                     const entity::Command&) {
  logger::WithContext(ctx).Debugf("WriteTag");
  return entity::Dynamic();
}

errors::Error CoapDriver::Start(const context::Context& ctx, driver::App& app, const std::string& config) {
  const logger::Logger log = logger::WithContext(ctx);
  const std::string id = driver::Cfg.Driver.ID;
  if (id != kDriverId) {
    log.Errorf("驱动ID：{} 错误，无法启动", id);
    return errors::Errorf("驱动ID：{} 错误，无法启动", id);
  }
  // Whole starts, decoding included, one at a time: one that came later is
  // never installed before one that came earlier.
  concurrent::MutexLock serialised(&start_mu_);
  log.Debugf("服务启动");
  errors::Result<models::Config> decoded = models::DecodeConfig(config);
  if (!decoded.ok()) {
    log.Errorf("解析配置错误：{}", decoded.error());
    return decoded.error();
  }
  log.Debugf("服务启动,解析配置,{}", models::ConfigText(*decoded));
  // The build is bounded as a whole, and ends early when the link cancels
  // it (a newer start arrived).
  context::Context build_ctx = ctx;
  context::CancelFunc cancel_build;
  if (options_.startTimeout.count() > 0) {
    std::tie(build_ctx, cancel_build) = context::WithTimeout(ctx, options_.startTimeout);
  }
  std::shared_ptr<const Access> rules = access(ctx, *decoded);
  errors::Result<Built> built = handler(build_ctx, *decoded);
  cancel_build();
  if (!built.ok()) {
    log.Errorf("{}", built.error());
    return built.error();
  }
  built->access = std::move(rules);
  // Built outside the lock; routes that are not served are never bound.
  std::shared_ptr<const mycoap::ServeMux> mux =
      built->complete ? serveMux(*built, app) : std::make_shared<const mycoap::ServeMux>();

  concurrent::MutexLock l(&mu_);
  // The secure endpoint's keys follow the start: sessions whose key went or
  // changed are closed. Set before a first listener opens, so that its
  // first handshakes find them; a start whose listener cannot open leaves
  // no endpoint that uses them. No rules: no keys.
  if (errors::Error bad =
          keys_->Replace(built->access != nullptr ? built->access->Keys() : std::map<std::string, std::string>{});
      !bad.ok()) {
    log.Errorf("{}", bad);
  }
  if (built->complete) {
    // A listener that cannot open fails the start and leaves what serves.
    if (errors::Error opened = serve(ctx, std::move(mux)); !opened.ok()) {
      listenFailures_.fetch_add(1, std::memory_order_relaxed);
      return opened;
    }
  } else if (mc_ != nullptr && !ended_->load()) {
    // The listener stays, serving nothing: every confirmable message gets
    // 4.04 until a start builds routes again.
    mc_->SetMux(std::move(mux));
  }
  // The routes and the device table live on in the multiplexer's handlers.
  access_ = std::move(built->access);
  applied_ = true;
  return errors::Error();
}

std::shared_ptr<const Access> CoapDriver::access(const context::Context& ctx, const models::Config& config) const {
  const logger::Logger log = logger::WithContext(ctx);
  std::map<std::string, std::string> file_keys;
  if (!options_.keyFile.empty()) {
    // Read again at every start, so that a changed file takes effect with
    // the next configuration.
    errors::Result<std::map<std::string, std::string>> read = ReadKeyFile(options_.keyFile);
    if (read.ok()) {
      file_keys = std::move(read).value();
    } else {
      log.Errorf("{}", read.error());
    }
  }
  std::vector<std::string> problems;
  errors::Result<std::shared_ptr<const Access>> built = BuildAccess(config, file_keys, &problems);
  for (const std::string& problem : problems) log.Errorf("{}", problem);
  return built.ok() ? *built : nullptr;
}

std::shared_ptr<const Access> CoapDriver::CurrentAccess() const {
  concurrent::MutexLock l(&mu_);
  return access_;
}

errors::Error CoapDriver::buildStopped(const context::Context& ctx) const {
  if (!ctx.Done()) return errors::Error();
  if (ctx.Err().message() == "context deadline exceeded") {
    return errors::Errorf("start ran past its time limit ({}); the configuration in force stays",
                          driver::FormatDuration(options_.startTimeout));
  }
  return errors::Errorf("start cancelled: {}", ctx.Err());
}

errors::Result<CoapDriver::Built> CoapDriver::handler(const context::Context& ctx, models::Config& config) {
  Built built;
  if (config.Tables.empty()) {
    logger::WithContext(ctx).Errorf("未关联数据表");
    return built;
  }
  errors::Result<std::unique_ptr<jsvm::Vm>> vm = jsvm::GetVm(options_.script);
  if (!vm.ok()) return built;
  // The functions fetched from the runtime keep it alive; the runtime goes
  // when the last of them does.
  jsvm::Vm& runtime = **vm;
  // A newer start cancels this build: the script running now ends at once
  // rather than at its own limit. (The build's deadline reaches the runs
  // directly.)
  std::unique_ptr<context::CancelRegistration> interrupt =
      context::OnCancel(ctx, [&runtime] { runtime.Interrupt("start cancelled: context canceled"); });
  // Devices listed by several tables: their points name no table, and the
  // writer refuses them as it always has.
  std::unordered_map<std::string, int> listings;
  for (const models::Table& table : config.Tables) {
    for (const models::Device& device : table.Devices) ++listings[device.ID];
  }
  for (models::Table& table : config.Tables) {
    RETURN_IF_ERROR(buildStopped(ctx));
    if (table.Devices.empty()) continue;
    if (errors::Error bad = mq::CheckTopic(options_.mqType, {"data", options_.project, table.Id}); !bad.ok()) {
      logger::WithContext(ctx).Errorf("表={}的id不能用于消息主题,已跳过: {}", table.Id, bad);
      continue;
    }
    const models::Settings& model = table.DeviceConfig.Settings;
    if (!model.Url.empty()) {
      if (built.routes.contains(model.Url)) {
        logger::WithContext(ctx).Warnf("Url **{}** 已经在表**{}**设置过了", model.Url, table.Id);
        continue;
      }
      models::CoapSetting route;
      route.Url = model.Url;
      route.ModelId = table.Id;
      route.Method = model.Method;
      if (!model.Script.empty() && !fetchFunctions(runtime, model.Script, table.Id, ctx.Deadline(), route)) {
        RETURN_IF_ERROR(buildStopped(ctx));
        continue;
      }
      built.routes.emplace(model.Url, std::make_shared<const models::CoapSetting>(std::move(route)));
    }
    for (models::Device& device : table.Devices) {
      RETURN_IF_ERROR(buildStopped(ctx));
      if (errors::Error bad = mq::CheckTopic(options_.mqType, {"data", options_.project, table.Id, device.ID});
          !bad.ok()) {
        logger::Errorf("设备={}的id不能用于消息主题,已跳过: {}", device.ID, bad);
        continue;
      }
      models::Settings& settings = device.DeviceConfig.Settings;
      if (settings.Method.empty()) {
        logger::Infof("设备={}配置从模型继承Method", device.ID);
        settings.Method = model.Method;
        if (settings.Method.empty()) {
          logger::Errorf("设备={}未配置Method", device.ID);
          continue;
        }
      }
      models::CoapSetting route;
      if (!settings.Url.empty()) {
        route.Url = settings.Url;
        route.NodeId = device.ID;
      }
      if (settings.Script.empty()) {
        logger::Errorf("设备={}未配置自定义脚本", device.ID);
      } else if (!fetchFunctions(runtime, settings.Script, device.ID, ctx.Deadline(), route)) {
        RETURN_IF_ERROR(buildStopped(ctx));
        continue;
      }
      settings.Model = listings[device.ID] > 1 ? std::string() : table.Id;
      device.DeviceConfig.Tags = tagsMerge(table.DeviceConfig.Tags, device.DeviceConfig.Tags);
      if (device.DeviceConfig.Commands.empty()) device.DeviceConfig.Commands = table.DeviceConfig.Commands;
      if (!settings.Url.empty()) {
        if (built.routes.contains(settings.Url)) {
          logger::Warnf("Url [{}] 已经注册", settings.Url);
        } else {
          built.routes.emplace(settings.Url, std::make_shared<const models::CoapSetting>(std::move(route)));
        }
      }
      built.devices->try_emplace(device.ID, device);
    }
  }
  RETURN_IF_ERROR(buildStopped(ctx));
  built.complete = true;
  return built;
}

bool CoapDriver::fetchFunctions(jsvm::Vm& vm, const std::string& script, const std::string& owner,
                                std::optional<context::Clock::time_point> deadline, models::CoapSetting& route) {
  if (errors::Result<entity::Dynamic> run = vm.RunString(script, owner, deadline); !run.ok()) {
    logger::Errorf("设备={}运行JavaScript错误: {}", owner, run.error());
    return false;
  }
  struct Wanted {
    const char* name;
    std::shared_ptr<jsvm::Callable>* slot;
  } const kWanted[] = {{"ParseHandle", &route.ParseHandle}, {"CommandHandle", &route.CommandHandle}};
  for (const Wanted& wanted : kWanted) {
    // A plain text search, as a cheap hint that the script defines it.
    if (script.find(wanted.name) == std::string::npos) continue;
    auto fn = vm.GetFunction(wanted.name, owner);
    if (!fn.ok()) {
      logger::Errorf("设备={}获取{}失败：{}", owner, wanted.name, fn.error());
      return false;
    }
    if (fn->has_value()) *wanted.slot = std::move(**fn);
  }
  return true;
}

std::shared_ptr<const mycoap::ServeMux> CoapDriver::serveMux(const Built& built, driver::App& app) const {
  auto mux = std::make_shared<mycoap::ServeMux>();
  for (const auto& [url, route] : built.routes) {
    if (url.empty()) continue;
    const size_t start = url.find_first_not_of('/');
    if (start == std::string::npos) {
      logger::Errorf("Url **{}** 去掉开头的/后为空,无法注册", url);
      continue;
    }
    RouteBinding binding{route, built.devices, built.access, refusals_, &app, scripts_};
    // Two URLs that differ only in leading slashes share a pattern: the
    // first in URL order is served.
    mux->HandleAsync(url.substr(start), [binding](const mycoap::Request& request, mycoap::Responder respond) {
           HandleMessage(binding, request, std::move(respond));
         }).IgnoreError();
  }
  return mux;
}

errors::Error CoapDriver::serve(const context::Context& ctx, std::shared_ptr<const mycoap::ServeMux> mux) {
  if (mc_ != nullptr && !ended_->load()) {
    mc_->SetMux(std::move(mux));
    return errors::Error();
  }
  // The first listener, or one whose socket failed: start afresh. The new
  // one replaces the old only once its socket is bound and its thread runs.
  if (serving_.joinable()) serving_.join();
  mycoap::MyCoap::Options listener = options_.listener;
  listener.keys = keys_;
  auto mc = std::make_unique<mycoap::MyCoap>(listener);
  if (errors::Error err = mc->Listen(options_.network, options_.address); !err.ok()) {
    logger::WithContext(ctx).Errorf("启动coap-server错误: {}", err);
    return errors::Errorf("启动coap-server错误: {}", err);
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  errors::Result<std::thread> serving =
      concurrent::StartThread("coap-listener", [mc = mc.get(), mux = std::move(mux), ended, log = logger::WithContext(ctx)]() mutable {
        errors::Error err = mc->Serve(std::move(mux));
        ended->store(true);
        log.Errorf("启动coap-server错误: {}", err);
      });
  if (!serving.ok()) {
    mc->Close().IgnoreError();
    logger::WithContext(ctx).Errorf("启动coap-server错误: {}", serving.error());
    return errors::Errorf("启动coap-server错误: {}", serving.error());
  }
  mc_ = std::move(mc);
  ended_ = std::move(ended);
  serving_ = std::move(serving).value();
  return errors::Error();
}

errors::Error CoapDriver::Stop(const context::Context& ctx, driver::App&) {
  logger::WithContext(ctx).Debugf("stop");
  concurrent::MutexLock l(&mu_);
  if (mc_ != nullptr) {
    if (errors::Error err = mc_->Close(); !err.ok()) logger::Errorf("关闭监听错误");
  }
  return errors::Error();
}

int CoapDriver::ListenPort() const {
  concurrent::MutexLock l(&mu_);
  return mc_ != nullptr && !ended_->load() ? mc_->Port() : 0;
}

int CoapDriver::SecurePort() const {
  concurrent::MutexLock l(&mu_);
  return mc_ != nullptr && !ended_->load() ? mc_->SecurePort() : 0;
}

const mycoap::MyCoap* CoapDriver::Listener() const {
  concurrent::MutexLock l(&mu_);
  return mc_.get();
}

}  // namespace services
