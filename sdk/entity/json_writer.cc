/*
 * Produces JSON text piece by piece into a caller's string and holds the Base64 and RFC 3339
 * conversions used for both writing and reading. Commas are governed by two pieces of state: a
 * stack with one flag per open object or array, and a flag saying that a key was just written.
 * Callers must pair each Begin with its End and, inside an object, call Key before each value. A
 * value that JSON cannot carry is replaced by null and the first such failure is kept in the
 * status, so callers check the status once at the end.
 */
#include "sdk/entity/json_writer.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "sdk/entity/float_text.h"

namespace entity {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  // Requires i < s.size().
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  // Lead bytes C0 and C1 could only start overlong forms of ASCII, and F5 and above would pass
  // U+10FFFF, so they fall through to the invalid case.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below within
  // bounds.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 82 AC, cp goes 0x02, 0x82, 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, UTF-16 surrogates and values above U+10FFFF. E0 80 80 gives 0, below
  // 0x800, and is refused. Two-byte forms need no test, as a lead of C2 or more already gives at
  // least 0x80.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

void AppendQuotedText(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up are excluded because they must pass the UTF-8 check below.
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      // Copy a run of plain characters at once.
      std::size_t j = i + 1;
      while (j < s.size()) {
        auto d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d == '"' || d == '\\' || d >= 0x80) break;
        ++j;
      }
      out->append(s.data() + i, j - i);
      i = j;
      continue;
    }
    switch (c) {
      case '"': out->append("\\\""); ++i; continue;
      case '\\': out->append("\\\\"); ++i; continue;
      case '\n': out->append("\\n"); ++i; continue;
      case '\r': out->append("\\r"); ++i; continue;
      case '\t': out->append("\\t"); ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      out->append("\\u00");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    std::size_t n = Utf8Length(s, i);
    if (n == 0) {
      // Bytes that are not UTF-8 would make the whole message unreadable;
      // they become U+FFFD so the text stays valid JSON.
      out->append("\\ufffd");
      ++i;
    } else {
      out->append(s.data() + i, n);
      i += n;
    }
  }
  out->push_back('"');
}

}  // namespace

// Runs before every key and value to decide on a comma. In {"a":[1,2]} the key finds its object's
// flag false, the array follows a key and gets no comma, 1 sets the array's flag, and 2 then gets
// the comma.
void JsonWriter::Separate() {
  if (after_key_) {
    // Cleared at once, or the next key would be taken for a value and lose its comma.
    after_key_ = false;
    return;
  }
  // With nothing open this is a top-level value and needs no separator.
  if (!has_member_.empty()) {
    if (has_member_.back()) out_->push_back(',');
    has_member_.back() = true;
  }
}

void JsonWriter::Fail(std::string message) {
  // Later failures are dropped, so the status names the first value that could not be written.
  if (status_.ok()) status_ = errors::Error(std::move(message));
}

void JsonWriter::BeginObject() {
  // Must come before the push, since the comma belongs to the enclosing container and not to the
  // new one.
  Separate();
  out_->push_back('{');
  has_member_.push_back(false);
}

void JsonWriter::EndObject() {
  // Requires an open container; popping an empty stack is undefined. The parent's flag was already
  // set when this object began.
  has_member_.pop_back();
  out_->push_back('}');
}

void JsonWriter::BeginArray() {
  Separate();
  out_->push_back('[');
  has_member_.push_back(false);
}

void JsonWriter::EndArray() {
  has_member_.pop_back();
  out_->push_back(']');
}

void JsonWriter::Key(std::string_view key) {
  Separate();
  AppendQuotedText(out_, key);
  out_->push_back(':');
  after_key_ = true;
}

void JsonWriter::Null() {
  Separate();
  out_->append("null");
}

void JsonWriter::Bool(bool v) {
  Separate();
  out_->append(v ? "true" : "false");
}

void JsonWriter::Int(std::int64_t v) {
  Separate();
  // The longest int64, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out_->append(buf, res.ptr);
}

void JsonWriter::Uint(std::uint64_t v) {
  Separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out_->append(buf, res.ptr);
}

void JsonWriter::Float64(double v) {
  if (!std::isfinite(v)) {
    Fail(fmt::format("json: unsupported value: {}", FixedText(v)));
    // Null calls Separate itself. Calling it here as well would clear the key flag first and then
    // put a comma between the colon and the null.
    Null();
    return;
  }
  Separate();
  AppendJsonFloat(out_, v);
}

// Kept at 32-bit width so that 0.1f prints as 0.1; widened to double first, it would print as
// 0.10000000149011612.
void JsonWriter::Float32(float v) {
  if (!std::isfinite(v)) {
    Fail(fmt::format("json: unsupported value: {}", FixedText(v)));
    Null();
    return;
  }
  Separate();
  AppendJsonFloat(out_, v);
}

void JsonWriter::String(std::string_view v) {
  Separate();
  AppendQuotedText(out_, v);
}

void JsonWriter::Base64(const Bytes& v) {
  Separate();
  out_->push_back('"');
  // No character of the Base64 alphabet needs escaping, so the text bypasses AppendQuotedText.
  out_->append(Base64Encode(v));
  out_->push_back('"');
}

void JsonWriter::Time(const Timestamp& v) {
  // Formatting comes before any output, so a year out of range can still be replaced by a null.
  errors::Result<std::string> text = FormatRfc3339(v);
  if (!text.ok()) {
    Fail(text.error().message());
    Null();
    return;
  }
  Separate();
  out_->push_back('"');
  out_->append(*text);
  out_->push_back('"');
}

// Dispatches on the kind and recurses through lists, maps and references. The methods it calls
// place the separators, so it adds none itself.
void JsonWriter::Value(const Dynamic& v) {
  switch (v.kind()) {
    case Kind::kAbsent: Null(); return;
    case Kind::kFlag: Bool(v.flag()); return;
    case Kind::kInt: case Kind::kInt8: case Kind::kInt16: case Kind::kInt32: case Kind::kInt64:
      Int(v.int_value());
      return;
    case Kind::kUint: case Kind::kUint8: case Kind::kUint16: case Kind::kUint32: case Kind::kUint64:
      Uint(v.uint_value());
      return;
    case Kind::kFloat32: Float32(v.float32()); return;
    case Kind::kFloat64: Float64(v.float64()); return;
    case Kind::kText: String(v.text()); return;
    case Kind::kBytes: Base64(v.bytes()); return;
    case Kind::kList:
      BeginArray();
      for (const Dynamic& e : v.list()) Value(e);
      EndArray();
      return;
    case Kind::kMap:
      BeginObject();
      for (const auto& [k, e] : v.map()) {
        Key(k);
        Value(e);
      }
      EndObject();
      return;
    case Kind::kReference:
      // A reference is written as the value it points to, or as null when it points to nothing.
      if (const Dynamic* r = v.referent()) {
        Value(*r);
      } else {
        Null();
      }
      return;
  }
}

std::string Base64Encode(const Bytes& data) {
  std::string out;
  // Every started group of three bytes gives four characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "Man" is 0x4D616E,
    // giving 19, 22, 5, 46 and so "TWFu".
    std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(kBase64Alphabet[(n >> 6) & 63]);
    out.push_back(kBase64Alphabet[n & 63]);
  }
  std::size_t rest = data.size() - i;
  // One byte left over fills two characters, two bytes fill three, and '=' pads the group to four:
  // "M" gives "TQ==" and "Ma" gives "TWE=".
  if (rest == 1) {
    std::uint32_t n = data[i] << 16;
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(kBase64Alphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Strict about layout: the length must be a multiple of four, and spaces or line breaks are
// errors. Empty text gives empty bytes.
errors::Result<Bytes> Base64Decode(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto bad = [](std::size_t at) {
    return errors::Errorf("illegal base64 data at input byte {}", at);
  };
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i < 4) return bad(text.size() - i == 1 ? i : text.size());
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last two places of a group; earlier, '=' goes to value_of and
      // is refused as an unknown character.
      if (c == '=' && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Nothing but '=' may follow '=' within a group, so "TQ=A" fails at its last character.
      if (pad > 0) return bad(i + k);
      v[k] = value_of(c);
      if (v[k] < 0) return bad(i + k);
    }
    // A padded group must end the text.
    if (pad > 0 && i + 4 != text.size()) return bad(i + 4);
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    // Each '=' stands for one byte fewer, so "TQ==" yields just 0x4D.
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    i += 4;
  }
  return out;
}

errors::Result<std::string> FormatRfc3339(const Timestamp& t) {
  using namespace std::chrono;
  // The shift to local time comes first, so the date and the year check refer to the date as
  // printed.
  auto local = t.instant + seconds(t.utc_offset_seconds);
  // floor rounds towards the past, so the time within the day is never negative, even before 1970:
  // one second before the epoch gives 1969-12-31 and 23:59:59.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {
    return errors::New("json: timestamp year outside of range [0,9999]");
  }
  auto in_day = local - day;
  auto secs = duration_cast<seconds>(in_day).count();
  auto nanos = (in_day - seconds(secs)).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year,
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                secs / 3600, secs / 60 % 60, secs % 60);
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 becomes "005000000" and is trimmed to
    // "005". The trimming stops because nanos is not zero.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.utc_offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = t.utc_offset_seconds;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off before dividing so that both parts print without one: -19800 gives
    // "-05:30".
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

errors::Result<Timestamp> ParseRfc3339(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return errors::Errorf("json: cannot parse \"{}\" as RFC 3339 time", text); };
  // Reads exactly len digits, with no sign or space allowed, and leaves *out alone on failure.
  auto num = [&](std::size_t pos, std::size_t len, int* out) {
    if (pos + len > text.size()) return false;
    int v = 0;
    for (std::size_t k = pos; k < pos + len; ++k) {
      if (text[k] < '0' || text[k] > '9') return false;
      v = v * 10 + (text[k] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, s;
  // The length test must precede the direct indexing that follows. Twenty characters is the
  // shortest accepted form, as in 2024-01-02T03:04:05Z.
  if (!num(0, 4, &y) || text.size() < 20 || text[4] != '-' || !num(5, 2, &mo) || text[7] != '-' ||
      !num(8, 2, &d) || (text[10] != 'T' && text[10] != 't') || !num(11, 2, &h) || text[13] != ':' ||
      !num(14, 2, &mi) || text[16] != ':' || !num(17, 2, &s)) {
    return bad();
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ymd.ok() refuses dates missing from the calendar, such as February 30. A leap second written
  // as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad();
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first fraction digit counts 100000000 ns, so ".12" gives 120000000. After nine digits
    // scale is 0 and further digits are accepted without effect.
    std::int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !num(pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Nothing may follow the zone.
  if (pos != text.size()) return bad();
  Timestamp t;
  t.utc_offset_seconds = offset;
  // Subtracting the offset turns local time into the instant: 12:00:00+02:00 is stored as 10:00:00
  // UTC. The offset is kept beside it, so FormatRfc3339 can add it back.
  t.instant = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(nanos) - seconds(offset);
  return t;
}

// Gives code outside this file the same escaping that keys and string values get.
void AppendJsonString(std::string* out, std::string_view s) { AppendQuotedText(out, s); }

}  // namespace entity
