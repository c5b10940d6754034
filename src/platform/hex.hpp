#pragma once
// Hexadecimal digits, for ids, digests and escapes: either case is read, lower case written.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace ombrix::platform {

// The digit's value, or -1 when `c` is not a hexadecimal digit.
constexpr int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether every character is a hexadecimal digit (true for the empty text).
inline bool isHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return hexDigit(c) >= 0; });
}

// Two lower-case digits a byte.
inline std::string toHex(const unsigned char* bytes, std::size_t n) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace ombrix::platform
