// Entry point of the CoAP driver process: reads the process configuration,
// prints the version line, builds the application object (identity checks,
// logging, the message queue) and runs the driver under the platform link
// until a termination signal.
//
// `--version` prints the version and `--check-config` checks the
// configuration; neither starts anything.

#include <cstdio>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "drivers/coap/services/coap_driver.h"
#include "sdk/app/application.h"
#include "sdk/app/termination.h"
#include "sdk/config/config.h"
#include "sdk/config/flags.h"
#include "sdk/logger/logger.h"
#include "sdk/logger/record.h"

namespace {

// "v" and the project's version in CMakeLists.txt, the one place it is kept.
constexpr const char* kVersion = DRIVER_COAP_VERSION;

void PrintLine(std::FILE* stream, const std::string& text, bool date_prefix = false) {
  std::string line = date_prefix ? logger::internal::DatePrefix(std::chrono::system_clock::now()) : "";
  line += text;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stream);
}

// --check-config: loads the configuration as a start would, checks what a
// start checks before it connects anywhere (identifiers, the log file, the
// hosts it will connect to), prints the effective configuration on standard
// output and every finding on standard error. Exits 0 when the start would
// get past all of it, 2 otherwise.
int CheckConfig(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> warnings;
  auto loaded = driver::LoadConfig(program, args, driver::ProcessEnvironment(), &warnings);
  if (auto* failure = std::get_if<driver::StartupFailure>(&loaded)) {
    PrintLine(stderr, failure->text, failure->date_prefix);
    return 2;
  }
  driver::Config& cfg = std::get<driver::Config>(loaded);
  std::vector<std::string> errors;
  if (errors::Error err = driver::CheckIdentity(cfg); !err.ok()) errors.push_back(err.message());
  if (errors::Error err = logger::CheckOutput(cfg.Log); !err.ok()) errors.push_back(err.message());
  for (std::string& unresolved : driver::UnresolvedHosts(cfg)) errors.push_back(std::move(unresolved));

  PrintLine(stdout, driver::EffectiveConfigText(cfg));
  std::fflush(stdout);
  for (const std::string& warning : warnings) PrintLine(stderr, "WARN  " + warning);
  for (const std::string& error : errors) PrintLine(stderr, "ERROR " + error);
  if (errors.empty()) {
    PrintLine(stderr, fmt::format("configuration OK ({} warning(s))", warnings.size()));
    return 0;
  }
  PrintLine(stderr, fmt::format("configuration has {} error(s)", errors.size()));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any other thread exists, so every thread inherits the blocked
  // mask; a signal during start-up ends the process at once.
  driver::WatchTerminationSignals();

  const std::string program = argc > 0 ? argv[0] : "driver-coap";
  std::vector<std::string> args(argv + 1, argv + argc);
  // A malformed command line is reported by LoadConfig below.
  if (auto flags = driver::ParseFlags(args); flags.ok()) {
    if (driver::SwitchOn(*flags, "version")) {
      PrintLine(stdout, fmt::format("driver-coap {}", kVersion));
      return 0;
    }
    if (driver::SwitchOn(*flags, "check-config")) return CheckConfig(program, args);
  }

  std::vector<std::string> warnings;
  auto loaded = driver::LoadConfig(program, args, driver::ProcessEnvironment(), &warnings);
  if (auto* failure = std::get_if<driver::StartupFailure>(&loaded)) {
    PrintLine(stderr, failure->text, failure->date_prefix);
    return failure->status;
  }
  driver::Cfg = std::get<driver::Config>(std::move(loaded));

  PrintLine(stderr, fmt::format("版本： {}", kVersion), true);

  auto application = driver::NewApp(warnings);
  services::DriverOptions options = services::OptionsFrom(driver::Cfg);
  // The receiving threads read the broker's acknowledgements themselves.
  options.listener.completions = application->Completions();
  application->Start(std::make_shared<services::CoapDriver>(std::move(options)));
}
