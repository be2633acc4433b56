#ifndef SDK_LOGGER_RECORD_H_
#define SDK_LOGGER_RECORD_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/logger/logger.h"

namespace logger::internal {

// One log record before it is laid out.
struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view msg;
  const std::vector<Attr>* bound;  // may be null
  const std::vector<Attr>* extra;  // may be null
};

// {"time":...,"level":...,"msg":...,<attrs>}\n with the local time in
// RFC 3339 form, nanoseconds with trailing zeros dropped.
std::string FormatJson(const Record& r);

// time=... level=... msg=... key=value...\n with the local time in RFC 3339
// form with milliseconds; values quoted when empty or holding blanks, '=',
// '"' or unprintable characters.
std::string FormatText(const Record& r);

// Before the log is configured: "2006/01/02 15:04:05 LEVEL msg k=v".
std::string FormatPlain(const Record& r);

// "2006/01/02 15:04:05 " in local time: the prefix of plain process output.
std::string DatePrefix(std::chrono::system_clock::time_point t);

// RFC 3339 local time; `frac_digits` < 0 means nanoseconds without trailing
// zeros.
std::string FormatTime(std::chrono::system_clock::time_point t, int frac_digits);

}  // namespace logger::internal

#endif  // SDK_LOGGER_RECORD_H_
