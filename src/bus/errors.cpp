/*
 * Turns a reply code and a reason into one error text and reads the code back out of such a text.
 * The reason is walked one UTF-8 sequence at a time, so broken bytes from the broker come out as
 * escapes. The format in exception() and the prefix in replyCode() must change together, or codes
 * are no longer recognised.
 */
#include "bus/errors.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace ombrix::bus {
namespace {

// Length of the valid UTF-8 sequence starting at s[i] and its code point, or 0 when invalid.
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  size_t n;
  char32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below inside
  // `s`.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // `min` refuses overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values past
  // U+10FFFF are no characters either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = decodeUtf8(text, i, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      // Skips one byte only, so decoding resumes at the next: E2 82 41 gives \xe2, \x82, then A.
      ++i;
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0xFEFF || cp == 0x2028 || cp == 0x2029) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

Error exception(int code, std::string_view reason) {
  return Error(fmt::format("Exception ({}) Reason: {}", code, quote(reason)));
}

std::optional<int> replyCode(const Error& error) {
  constexpr std::string_view prefix = "Exception (";
  const std::string& text = error.text();
  if (!text.starts_with(prefix)) return std::nullopt;
  int code = 0;
  std::size_t i = prefix.size();
  // Stops after four digits, which keeps `code` from overflowing; with a fifth, the check for ')'
  // below fails and there is no code.
  for (; i < text.size() && i < prefix.size() + 4 && text[i] >= '0' && text[i] <= '9'; ++i) code = code * 10 + (text[i] - '0');
  if (i == prefix.size() || i >= text.size() || text[i] != ')') return std::nullopt;
  return code;
}

Error closedError() { return exception(504, "channel/connection is not open"); }

}  // namespace ombrix::bus
