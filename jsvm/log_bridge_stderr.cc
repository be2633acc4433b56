// Used only while the process logger is not part of the build: script log
// lines go to standard error.
#include <cstdio>
#include <mutex>
#include <string>

#include "jsvm/internal/log_bridge.h"

namespace jsvm::internal {
namespace {
std::mutex& outputMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

void StandardLine(std::string_view line) {
  std::lock_guard<std::mutex> lock(outputMutex());
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

bool ScriptLogEnabled(ScriptLevel level) { return level != ScriptLevel::kDebug; }

void ScriptLog(ScriptLevel level, const std::string& message) {
  static const char* const kNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  std::lock_guard<std::mutex> lock(outputMutex());
  std::fprintf(stderr, "%s %s\n", kNames[static_cast<int>(level)], message.c_str());
}

}  // namespace jsvm::internal
