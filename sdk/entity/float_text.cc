#include "sdk/entity/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace entity {

namespace {

template <class F>
ShortestDigits Shortest(F v) {
  ShortestDigits s;
  // Scientific form with no precision gives the shortest digits that
  // round-trip: "-d.ddde+XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    s.negative = true;
    ++p;
  }
  while (p < end && *p != 'e') {
    if (*p != '.') s.digits[s.count++] = *p;
    ++p;
  }
  int exp = 0;
  if (p < end) {
    ++p;  // 'e'
    if (*p == '+') ++p;
    std::from_chars(p, end, exp);
  }
  s.point = exp + 1;
  if (s.count == 1 && s.digits[0] == '0') s.point = 1;
  return s;
}

void AppendFixed(std::string* out, const ShortestDigits& s) {
  if (s.negative) out->push_back('-');
  if (s.point <= 0) {
    out->append("0.");
    out->append(static_cast<std::size_t>(-s.point), '0');
    out->append(s.digits, static_cast<std::size_t>(s.count));
  } else if (s.point >= s.count) {
    out->append(s.digits, static_cast<std::size_t>(s.count));
    out->append(static_cast<std::size_t>(s.point - s.count), '0');
  } else {
    out->append(s.digits, static_cast<std::size_t>(s.point));
    out->push_back('.');
    out->append(s.digits + s.point, static_cast<std::size_t>(s.count - s.point));
  }
}

void AppendExponent(std::string* out, const ShortestDigits& s) {
  if (s.negative) out->push_back('-');
  out->push_back(s.digits[0]);
  if (s.count > 1) {
    out->push_back('.');
    out->append(s.digits + 1, static_cast<std::size_t>(s.count - 1));
  }
  int exp = s.point - 1;
  out->push_back('e');
  out->push_back(exp < 0 ? '-' : '+');
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof(buf), std::abs(exp));
  out->append(buf, res.ptr);
}

template <class F>
void AppendJson(std::string* out, F v) {
  ShortestDigits s = Shortest(v);
  F a = std::fabs(v);
  if (a != 0 && (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21))) {
    AppendExponent(out, s);
  } else {
    AppendFixed(out, s);
  }
}

template <class F>
std::string Fixed(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  AppendFixed(&out, Shortest(v));
  return out;
}

}  // namespace

ShortestDigits ShortestOf(double v) { return Shortest(v); }
ShortestDigits ShortestOf(float v) { return Shortest(v); }
void AppendJsonFloat(std::string* out, double v) { AppendJson(out, v); }
void AppendJsonFloat(std::string* out, float v) { AppendJson(out, v); }
std::string FixedText(double v) { return Fixed(v); }
std::string FixedText(float v) { return Fixed(v); }

}  // namespace entity
