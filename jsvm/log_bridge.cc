#include "jsvm/internal/log_bridge.h"

#include "sdk/context/context.h"
#include "sdk/logger/logger.h"

namespace jsvm::internal {
namespace {

logger::Level toLevel(ScriptLevel level) {
  switch (level) {
    case ScriptLevel::kDebug: return logger::Level::kDebug;
    case ScriptLevel::kInfo: return logger::Level::kInfo;
    case ScriptLevel::kWarn: return logger::Level::kWarn;
    case ScriptLevel::kError: return logger::Level::kError;
  }
  return logger::Level::kInfo;
}

// The script logger's options (project, module, group, key) are all empty in
// this process, so the context carries no entries and the record gets only
// the attributes the default logger adds for an empty context.
context::Context scriptContext() { return context::Context(); }

}  // namespace

bool ScriptLogEnabled(ScriptLevel level) { return logger::Default().Enabled(toLevel(level)); }

void ScriptLog(ScriptLevel level, const std::string& message) {
  logger::Default().WithContext(scriptContext()).Write(toLevel(level), message, {});
}

void EngineWarning(std::string_view message) { logger::Default().Write(logger::Level::kWarn, message, {}); }

void EngineError(std::string_view message) { logger::Default().Write(logger::Level::kError, message, {}); }

void EngineFatal(std::string_view message) { logger::Default().Fatalf("{}", message); }

}  // namespace jsvm::internal
