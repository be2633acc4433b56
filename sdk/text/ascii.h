#ifndef SDK_TEXT_ASCII_H_
#define SDK_TEXT_ASCII_H_

// ASCII-only text helpers: letter case for keys, names and settings (which
// are ASCII; other bytes pass unchanged, so UTF-8 stays intact), and
// lower-case hexadecimal. None of them depends on the C locale.

#include <string>
#include <string_view>

namespace text {

// `c` with A-Z mapped to a-z.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` with A-Z mapped to a-z, and a-z to A-Z.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// True when `a` and `b` differ at most in ASCII letter case.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Two lower-case hexadecimal digits per byte of `bytes`.
std::string LowerHex(std::string_view bytes);

}  // namespace text

#endif  // SDK_TEXT_ASCII_H_
