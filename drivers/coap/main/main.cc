// Entry point of the CoAP driver process: reads the process configuration,
// prints the version line, builds the application object (identity checks,
// logging, the message queue) and runs the driver under the platform link
// until a termination signal.

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "drivers/coap/services/driver.h"
#include "sdk/app/application.h"
#include "sdk/app/termination.h"
#include "sdk/config/config.h"
#include "sdk/logger/logger.h"
#include "sdk/logger/record.h"

namespace {

constexpr const char* kVersion = "v4.0.8";

void PrintLine(const std::string& text, bool date_prefix) {
  std::string line = date_prefix ? logger::internal::DatePrefix(std::chrono::system_clock::now()) : "";
  line += text;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any other thread exists, so every thread inherits the blocked
  // mask; a signal during start-up ends the process at once.
  driver::WatchTerminationSignals();

  std::vector<std::string> args(argv + 1, argv + argc);
  auto loaded = driver::LoadConfig(argc > 0 ? argv[0] : "driver-coap", args, driver::ProcessEnvironment());
  if (auto* failure = std::get_if<driver::StartupFailure>(&loaded)) {
    PrintLine(failure->text, failure->date_prefix);
    return failure->status;
  }
  driver::Cfg = std::get<driver::Config>(std::move(loaded));

  PrintLine(fmt::format("版本： {}", kVersion), true);

  auto application = driver::NewApp();
  application->Start(std::make_shared<services::CoapDriver>(services::OptionsFrom(driver::Cfg)));
}
