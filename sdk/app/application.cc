#include "sdk/app/application.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "sdk/app/termination.h"
#include "sdk/logger/logger.h"

namespace driver {

namespace {

const errors::Error& NotLinked() {
  static const errors::Error* const kErr = new errors::Error(errors::New("未连接驱动管理服务"));
  return *kErr;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return fmt::format("signal {}", sig);
  }
}

}  // namespace

app::app(std::unique_ptr<mq::MQ> queue) : mq_(std::move(queue)) {}

app::~app() = default;

errors::Result<std::unique_ptr<app>> app::Create(Config& cfg, int* exit_status,
                                                 const std::vector<std::string>& config_warnings) {
  *exit_status = 2;
  RETURN_IF_ERROR(CheckIdentity(cfg));
  // A log that cannot be written would leave the process without a word.
  RETURN_IF_ERROR(logger::CheckOutput(cfg.Log));
  logger::InitLogger(cfg.Log);
  for (const std::string& warning : config_warnings) logger::Warnf("{}", warning);
  logger::Debugf("配置: {}", MaskedConfigText(cfg));
  // The queue's own error for a name that does not resolve names neither
  // the key nor the host.
  for (const std::string& unresolved : UnresolvedHosts(cfg)) logger::Errorf("{}", unresolved);
  auto queue = mq::NewMQ(cfg.MQ);
  if (!queue.ok()) return errors::Errorf("初始化消息队列错误,{}", queue.error());
  *exit_status = 0;
  return std::unique_ptr<app>(new app(std::move(*queue)));
}

std::unique_ptr<app> app::WithQueue(std::unique_ptr<mq::MQ> queue) {
  return std::unique_ptr<app>(new app(std::move(queue)));
}

std::unique_ptr<app> NewApp(const std::vector<std::string>& config_warnings) {
  int status = 0;
  auto created = app::Create(Cfg, &status, config_warnings);
  if (!created.ok()) {
    std::string line = created.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
  return std::move(*created);
}

errors::Error app::Launch(std::shared_ptr<Driver> driver) {
  auto cli = std::make_shared<Client>(this, driver);
  std::unique_ptr<metrics::HttpEndpoint> endpoint;
  if (!Cfg.Metrics.Listen.empty()) {
    auto registry = std::make_shared<metrics::Registry>();
    DescribeAppMetrics(*registry, Cfg.MQ.Type, pointCounters_, *mq_, cli);
    driver->DescribeMetrics(*registry);
    errors::Result<std::unique_ptr<metrics::HttpEndpoint>> started =
        metrics::HttpEndpoint::Start(Cfg.Metrics.Listen, std::move(registry));
    if (started.ok()) {
      endpoint = std::move(started).value();
      const std::string& listen = Cfg.Metrics.Listen;
      logger::Infof("metrics: serving /metrics, /healthz and /readyz on {}:{}", listen.substr(0, listen.rfind(':')),
                    endpoint->Port());
    } else {
      logger::Errorf("{}", started.error());
    }
  }
  {
    concurrent::MutexLock l(&mu_);
    cli_ = cli;
    driver_ = std::move(driver);
    metricsEndpoint_ = std::move(endpoint);
  }
  return cli->Start();
}

int app::MetricsPort() const {
  concurrent::MutexLock l(&mu_);
  return metricsEndpoint_ ? metricsEndpoint_->Port() : 0;
}

void app::Shutdown() {
  std::shared_ptr<Client> cli;
  std::shared_ptr<Driver> driver;
  std::unique_ptr<metrics::HttpEndpoint> endpoint;
  {
    concurrent::MutexLock l(&mu_);
    cli = cli_;
    driver = driver_;
    endpoint = std::move(metricsEndpoint_);
  }
  // Its collectors read the driver and the queue: it goes first.
  endpoint.reset();
  if (driver) {
    if (auto err = driver->Stop(context::Context(), *this); !err.ok()) logger::Warnf("驱动停止, {}", err);
  }
  if (cli) cli->Stop();
  if (mq_) mq_->Close();
}

void app::Start(std::shared_ptr<Driver> driver) {
  // SIGINT and SIGTERM are blocked in every thread (the entry point blocks
  // them before any thread starts, see termination.h); from here the first
  // one waits for the teardown below. SIGKILL cannot be caught.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  EndStartup();
  if (errors::Error err = Launch(std::move(driver)); !err.ok()) {
    // Without its connection thread the process can never be driven: end
    // it so that its service manager starts it again.
    logger::Errorf("启动驱动管理连接错误, {}", err);
    Shutdown();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
  int sig = AwaitTermination();
  // From here a second signal gets the default handling and ends the
  // process at once.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  Shutdown();
  logger::Debugf("关闭服务, {}", SignalName(sig));
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads still serving requests are not waited for.
  std::_Exit(0);
}

std::shared_ptr<Client> app::client() const {
  concurrent::MutexLock l(&mu_);
  return cli_;
}

Client* app::link() { return client().get(); }

std::string app::GetProjectId() const { return Cfg.Project; }

errors::Error app::FindDevice(const context::Context& ctx, const std::string& table, const std::string& id,
                              entity::Dynamic* result) {
  auto cli = client();
  if (!cli) return NotLinked();
  return cli->FindDevice(ctx, table, id, result);
}

errors::Error app::RunLog(const context::Context& ctx, const entity::Log& log) {
  auto cli = client();
  if (!cli) return NotLinked();
  return cli->RunLog(ctx, log);
}

errors::Error app::UpdateTableData(const context::Context& ctx, const std::string& table, const std::string& id,
                                   const entity::DynamicMap& data) {
  auto cli = client();
  if (!cli) return NotLinked();
  entity::Dynamic answer;  // the platform's answer is not handed on
  return cli->UpdateTableData(ctx, entity::TableData{table, id, data}, &answer);
}

errors::Error app::WriteEvent(const context::Context& ctx, const entity::Event& event) {
  auto cli = client();
  if (!cli) return NotLinked();
  return cli->WriteEvent(ctx, event);
}

errors::Result<std::string> app::resolveTable(const std::string& table, const std::string& device) {
  if (!table.empty()) return table;
  auto cli = client();
  if (!cli) return errors::New("传入表id为空且未在配置中找到");
  return cli->TableOf(device);
}

}  // namespace driver
