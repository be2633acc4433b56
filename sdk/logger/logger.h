#ifndef SDK_LOGGER_LOGGER_H_
#define SDK_LOGGER_LOGGER_H_

// The process's one log: leveled, structured records (a message plus
// key/value attributes) written as JSON lines or key=value text lines to
// standard output, standard error or a size-rotated file.
//
// Before InitLogger, records go to a built-in writer on standard error at
// INFO level. InitLogger installs the configured writer once; SetLevel may
// change the level at any time afterwards, and the change reaches every
// logger derived earlier because they share one level variable.
//
// Every function here is thread-safe. Records never interleave.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sdk/config/log_config.h"
#include "sdk/context/context.h"
#include "sdk/errors/error.h"

namespace logger {

// Record levels, in rising order.
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// The record level a configured LogLevel selects: 0-2 ERROR, 3 WARN, 4 INFO,
// 5 DEBUG, anything else INFO.
Level getLevel(LogLevel level);

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelName(Level level);

// Already-encoded JSON, written as is (for example the `data` attribute).
struct RawJson {
  std::string text;
};

using AttrValue = std::variant<std::string, int64_t, uint64_t, double, bool, RawJson>;

struct Attr {
  std::string key;
  AttrValue value;
};

namespace internal {
class Sink;
}  // namespace internal

// A Logger writes records through a shared sink with a list of bound
// attributes. It is an immutable value: With* return new loggers that share
// the sink and the level variable. Thread-safe.
class Logger {
 public:
  // A logger on the built-in pre-initialisation writer.
  Logger();

  // printf-style operations (fmt syntax). The level is checked before the
  // message is formatted.
  template <class... A> void Debugf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::kDebug, f, std::forward<A>(a)...); }
  template <class... A> void Infof(fmt::format_string<A...> f, A&&... a) const { Logf(Level::kInfo, f, std::forward<A>(a)...); }
  template <class... A> void Warnf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::kWarn, f, std::forward<A>(a)...); }
  template <class... A> void Errorf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::kError, f, std::forward<A>(a)...); }
  template <class... A> void Printf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::kInfo, f, std::forward<A>(a)...); }
  // Writes an ERROR record, then ends the process with status 1.
  template <class... A> [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    Write(Level::kError, fmt::format(f, std::forward<A>(a)...), {});
    ExitFatal();
  }

  // print-style operations: the arguments in their default text form,
  // separated by one blank, without a line end.
  template <class... A> void Debugln(const A&... a) const { Logln(Level::kDebug, a...); }
  template <class... A> void Infoln(const A&... a) const { Logln(Level::kInfo, a...); }
  template <class... A> void Warnln(const A&... a) const { Logln(Level::kWarn, a...); }
  template <class... A> void Errorln(const A&... a) const { Logln(Level::kError, a...); }
  template <class... A> void Println(const A&... a) const { Logln(Level::kInfo, a...); }
  template <class... A> [[noreturn]] void Fatalln(const A&... a) const {
    Write(Level::kError, JoinArgs(a...), {});
    ExitFatal();
  }

  // printf-style with the attributes of `ctx` added.
  template <class... A> void DebugContext(const context::Context& ctx, fmt::format_string<A...> f, A&&... a) const { LogCtx(ctx, Level::kDebug, f, std::forward<A>(a)...); }
  template <class... A> void InfoContext(const context::Context& ctx, fmt::format_string<A...> f, A&&... a) const { LogCtx(ctx, Level::kInfo, f, std::forward<A>(a)...); }
  template <class... A> void WarnContext(const context::Context& ctx, fmt::format_string<A...> f, A&&... a) const { LogCtx(ctx, Level::kWarn, f, std::forward<A>(a)...); }
  template <class... A> void ErrorContext(const context::Context& ctx, fmt::format_string<A...> f, A&&... a) const { LogCtx(ctx, Level::kError, f, std::forward<A>(a)...); }

  // A logger with the attributes of `ctx` bound.
  Logger WithContext(const context::Context& ctx) const;
  // A logger with the given key/value pairs bound, in order.
  Logger WithField(std::vector<Attr> attrs) const;
  Logger WithField(std::string key, AttrValue value) const;
  // A logger with the attribute `data` bound to `value` (JSON text).
  Logger NewData(RawJson value) const;

  // Sets the shared level; has no effect before InitLogger.
  void SetLevel(LogLevel level) const;
  // True when a record of getLevel(level) would be written.
  bool IsLevelEnabled(LogLevel level) const;
  bool Enabled(Level level) const;

  // Writes one record with `msg` and `extra` after the bound attributes,
  // when `level` is enabled.
  void Write(Level level, std::string_view msg, const std::vector<Attr>& extra) const;

 private:
  friend void InitLogger(const Config& config);
  friend std::string FromServiceContext(const context::Context& ctx);
  friend std::string FromProjectContext(const context::Context& ctx);
  Logger(std::shared_ptr<internal::Sink> sink, std::shared_ptr<std::atomic<int>> level, Syslog syslog);

  template <class... A> void Logf(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (!Enabled(level)) return;
    Write(level, fmt::format(f, std::forward<A>(a)...), {});
  }
  template <class... A> void Logln(Level level, const A&... a) const {
    if (!Enabled(level)) return;
    Write(level, JoinArgs(a...), {});
  }
  template <class... A> void LogCtx(const context::Context& ctx, Level level, fmt::format_string<A...> f, A&&... a) const {
    if (!Enabled(level)) return;
    Write(level, fmt::format(f, std::forward<A>(a)...), ContextAttrs(ctx));
  }
  template <class... A> static std::string JoinArgs(const A&... a) {
    std::string out;
    bool first = true;
    auto add = [&](const auto& v) {
      if (!first) out.push_back(' ');
      first = false;
      fmt::format_to(std::back_inserter(out), "{}", v);
    };
    (add(a), ...);
    return out;
  }
  [[noreturn]] static void ExitFatal();
  std::vector<Attr> ContextAttrs(const context::Context& ctx) const;

  std::shared_ptr<internal::Sink> sink_;
  std::shared_ptr<std::atomic<int>> level_;  // null before InitLogger: INFO
  std::shared_ptr<const std::vector<Attr>> attrs_;
  Syslog syslog_;
};

// Installs the configured writer (output, format, level) as the process
// default. Run once at start-up.
void InitLogger(const Config& config);

// Whether the output `config` names can be written: for a log file, that
// the file can be appended to or created (nothing is written). The error
// names the key and the path: `log.outputFile "<path>" cannot be written:
// <reason>`. Standard output and error always pass.
errors::Error CheckOutput(const Config& config);

// The default logger (atomically replaced by InitLogger).
Logger Default();

// Makes the log file of InitLogger's writer be opened afresh before the
// next record (after logrotate moved it: SIGHUP). Nothing for standard
// output or error, or before InitLogger. Thread-safe.
void ReopenLog();

// The process's plain standard logger: one line of text from code that knows
// nothing of records (a codec's parse errors, a script's console.warn). After
// InitLogger it becomes one INFO record with the line, without its line end,
// as message, written only while INFO is enabled.
void StandardLog(std::string_view line);

// Package-level forms acting on the default logger.
void SetLevel(LogLevel level);
bool IsLevelEnabled(LogLevel level);
Logger WithContext(const context::Context& ctx);
template <class... A> void Debugf(fmt::format_string<A...> f, A&&... a) { Default().Debugf(f, std::forward<A>(a)...); }
template <class... A> void Infof(fmt::format_string<A...> f, A&&... a) { Default().Infof(f, std::forward<A>(a)...); }
template <class... A> void Warnf(fmt::format_string<A...> f, A&&... a) { Default().Warnf(f, std::forward<A>(a)...); }
template <class... A> void Errorf(fmt::format_string<A...> f, A&&... a) { Default().Errorf(f, std::forward<A>(a)...); }
template <class... A> [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) { Default().Fatalf(f, std::forward<A>(a)...); }
template <class... A> void Debugln(const A&... a) { Default().Debugln(a...); }
template <class... A> void Infoln(const A&... a) { Default().Infoln(a...); }
template <class... A> void Warnln(const A&... a) { Default().Warnln(a...); }
template <class... A> void Errorln(const A&... a) { Default().Errorln(a...); }

// Context entries read by the log. Each setter returns a new context that
// carries the value besides its parent's.
context::Context NewTraceIDContext(const context::Context& ctx, std::string v);
context::Context NewUserIDContext(const context::Context& ctx, std::string v);
context::Context NewTagContext(const context::Context& ctx, std::string v);
context::Context NewStackContext(const context::Context& ctx, errors::Error v);
context::Context NewServiceContext(const context::Context& ctx, std::string v);
context::Context NewModuleContext(const context::Context& ctx, std::string v);
context::Context NewProjectContext(const context::Context& ctx, std::string v);
context::Context NewExtraKeyContext(const context::Context& ctx, std::string v);
context::Context NewGroupContext(const context::Context& ctx, std::string v);

// Readers: the empty text (or success) when the entry is missing or of
// another kind; service and project fall back to the default logger's
// Syslog.
std::string FromTraceIDContext(const context::Context& ctx);
std::string FromUserIDContext(const context::Context& ctx);
std::string FromTagContext(const context::Context& ctx);
errors::Error FromStackContext(const context::Context& ctx);
std::string FromServiceContext(const context::Context& ctx);
std::string FromModuleContext(const context::Context& ctx);
std::string FromProjectContext(const context::Context& ctx);
std::string FromExtraKeyContext(const context::Context& ctx);
std::string FromGroupContext(const context::Context& ctx);

// The attributes of a context, in the log's fixed order.
std::vector<Attr> getFields(const context::Context& ctx);

}  // namespace logger

#endif  // SDK_LOGGER_LOGGER_H_
