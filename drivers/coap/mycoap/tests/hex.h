#ifndef DRIVERS_COAP_MYCOAP_TESTS_HEX_H_
#define DRIVERS_COAP_MYCOAP_TESTS_HEX_H_

// Datagrams written as hex in tests: "62 45 12 34" and back.

#include <cstdlib>
#include <string>
#include <string_view>

namespace test_hex {

// The bytes of hex pairs separated by blanks; aborts on anything else, as a
// typo in a test's table is the test's own bug.
inline std::string Hex(std::string_view text) {
  std::string out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    std::abort();
  };
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) std::abort();
    out.push_back(static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    i += 2;
  }
  return out;
}

// Upper-case hex pairs separated by blanks, for readable failures.
inline std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

}  // namespace test_hex

#endif  // DRIVERS_COAP_MYCOAP_TESTS_HEX_H_
