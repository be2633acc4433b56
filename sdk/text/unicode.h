#ifndef SDK_TEXT_UNICODE_H_
#define SDK_TEXT_UNICODE_H_

// Unicode white space over UTF-8 text, for the places that must treat a
// no-break space (U+00A0) or an ideographic space (U+3000) as the blank it
// is: blank identifiers, quoting in log lines.

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// The code point decoded by NextRune when the bytes are not valid UTF-8.
inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

// Decodes the UTF-8 sequence at `*pos` of `s` and advances `*pos` past it
// (by one byte when the sequence is invalid, which yields kInvalidRune).
// Overlong forms, surrogates and values past U+10FFFF are invalid.
char32_t NextRune(std::string_view s, size_t* pos);

// True for the code points with the Unicode White_Space property: U+0009
// to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t c);

// True when `s` is empty or holds nothing but white space.
bool IsBlank(std::string_view s);

// `s` with every byte that is not part of a valid UTF-8 sequence replaced by
// U+FFFD; valid text comes back unchanged.
std::string ToValidUtf8(std::string_view s);

}  // namespace text

#endif  // SDK_TEXT_UNICODE_H_
