/*
 * Turns a log record into one finished line, either JSON, key=value text or a dated plain form.
 * The three layouts share the attribute walk, which puts bound attributes before the extra ones,
 * but they encode values differently: JSON keeps numbers and booleans typed, while the text forms
 * first flatten a value to a string and then decide whether it needs quotes. The line end is part
 * of the result, so a caller can write it in one piece. No state is kept between calls.
 */
#include "sdk/logger/record.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "sdk/entity/json_writer.h"
#include "sdk/text/unicode.h"

namespace logger::internal {

namespace {

// Gives non-finite values a fixed spelling, which the JSON and text layouts share.
std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

void AppendJsonValue(std::string& out, const AttrValue& v) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) { entity::AppendJsonString(&out, s); }
    void operator()(int64_t i) { fmt::format_to(std::back_inserter(out), "{}", i); }
    void operator()(uint64_t u) { fmt::format_to(std::back_inserter(out), "{}", u); }
    void operator()(double d) {
      // JSON has no number form for NaN or infinity, so these go out as strings: infinity becomes
      // "+Inf" with its quotes.
      if (std::isfinite(d)) {
        out += FormatDouble(d);
      } else {
        entity::AppendJsonString(&out, FormatDouble(d));
      }
    }
    void operator()(bool b) { out += b ? "true" : "false"; }
    // An empty text would leave nothing after the colon and break the whole line, so null stands
    // in for it.
    void operator()(const RawJson& j) { out += j.text.empty() ? "null" : j.text; }
  };
  std::visit(Visitor{out}, v);
}

// Empty text, white space (Unicode's, U+3000 included), "=", a double
// quote, control characters (C0, DEL, C1) and invalid UTF-8 need quotes.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    // NextRune moves i past the character it decodes, which is why the loop header has no
    // increment.
    char32_t c = text::NextRune(s, &i);
    if (c == text::kInvalidRune || c <= ' ' || c == '=' || c == '"' || (c >= 0x7f && c <= 0x9f) ||
        text::IsSpace(c)) {
      return true;
    }
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  // The bytes are read as unsigned so that those from 0x80 up do not count as negative and fall
  // under the c < 0x20 test. They are copied unchanged, which keeps multi-byte UTF-8 readable,
  // while 0x1b becomes \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Serves keys as well as values, so a key holding a blank or "=" is quoted too and cannot be taken
// for two fields.
void AppendTextValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out += s;
  }
}

// Returns the bare text without quotes; AppendTextValue adds them afterwards. Empty RawJson stays
// empty here and so ends up as "" in the line.
std::string TextOf(const AttrValue& v) {
  struct Visitor {
    std::string operator()(const std::string& s) { return s; }
    std::string operator()(int64_t i) { return fmt::format("{}", i); }
    std::string operator()(uint64_t u) { return fmt::format("{}", u); }
    std::string operator()(double d) { return FormatDouble(d); }
    std::string operator()(bool b) { return b ? "true" : "false"; }
    std::string operator()(const RawJson& j) { return j.text; }
  };
  return std::visit(Visitor{}, v);
}

template <class Fn>
void ForEachAttr(const Record& r, Fn fn) {
  if (r.bound) for (const auto& a : *r.bound) fn(a);
  if (r.extra) for (const auto& a : *r.extra) fn(a);
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t, int frac_digits) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
  // nanosecond before the epoch gives secs 0 and frac -1, which becomes secs -1 and frac
  // 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac_digits < 0) {
    if (frac != 0) {
      // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000" and, once
      // trimmed, ".005".
      std::string digits = fmt::format("{:09}", frac);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += '.';
      out += digits;
    }
  } else if (frac_digits > 0) {
    // Appended piecewise: `"." + s.substr(...)` makes GCC 12 at -O3 warn
    // (-Wrestrict) about an overlap that cannot happen.
    std::string digits = fmt::format("{:09}", frac);
    out += '.';
    // Digits are cut off, not rounded, so 999999999 ns with three digits gives ".999" and never
    // carries into the seconds.
    out.append(digits, 0, static_cast<size_t>(frac_digits));
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off before dividing so that hours and minutes both come out positive:
    // -12600 gives 3 and 30, written "-03:30".
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::string FormatJson(const Record& r) {
  std::string out;
  out.reserve(128 + r.msg.size());
  out += "{\"time\":";
  entity::AppendJsonString(&out, FormatTime(r.time, -1));
  out += ",\"level\":";
  entity::AppendJsonString(&out, LevelName(r.level));
  out += ",\"msg\":";
  entity::AppendJsonString(&out, r.msg);
  ForEachAttr(r, [&](const Attr& a) {
    out.push_back(',');
    entity::AppendJsonString(&out, a.key);
    out.push_back(':');
    AppendJsonValue(out, a.value);
  });
  out += "}\n";
  return out;
}

void AppendTextAttrs(std::string& out, const Record& r) {
  ForEachAttr(r, [&](const Attr& a) {
    out.push_back(' ');
    AppendTextValue(out, a.key);
    out.push_back('=');
    AppendTextValue(out, TextOf(a.value));
  });
  // Ends the line even when there are no attributes; FormatText and FormatPlain rely on this for
  // their line end.
  out.push_back('\n');
}

std::string FormatText(const Record& r) {
  std::string out;
  out.reserve(128 + r.msg.size());
  out += "time=";
  out += FormatTime(r.time, 3);
  out += " level=";
  out += LevelName(r.level);
  out += " msg=";
  AppendTextValue(out, r.msg);
  AppendTextAttrs(out, r);
  return out;
}

std::string FormatPlain(const Record& r) {
  std::string out = DatePrefix(r.time);
  out += LevelName(r.level);
  out.push_back(' ');
  out += r.msg;
  AppendTextAttrs(out, r);
  return out;
}

// Whole seconds only. The trailing blank is part of the prefix, so FormatPlain can append the
// level directly.
std::string DatePrefix(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace logger::internal
