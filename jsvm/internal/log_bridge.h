#ifndef JSVM_INTERNAL_LOG_BRIDGE_H_
#define JSVM_INTERNAL_LOG_BRIDGE_H_

#include <string>
#include <string_view>

namespace jsvm::internal {

// Where the script-facing log functions write. Thread-safe.

enum class ScriptLevel { kDebug, kInfo, kWarn, kError };

// Whether a `logger.*` or `console.*` record at `level` would be written
// now.
bool ScriptLogEnabled(ScriptLevel level);

// One record of the default logger with the script logger's context
// attributes (an empty context here) and `message`: what `logger.*` and
// `console.*` write.
void ScriptLog(ScriptLevel level, const std::string& message);

// One WARN or ERROR record of the default logger about a runtime itself (an
// engine replaced, the process ending for lack of memory).
void EngineWarning(std::string_view message);
void EngineError(std::string_view message);
// Writes `message` (an ERROR record, as every fatal one) and ends the
// process with status 1.
[[noreturn]] void EngineFatal(std::string_view message);

}  // namespace jsvm::internal

#endif  // JSVM_INTERNAL_LOG_BRIDGE_H_
