/*
 * Reads a HID report descriptor item by item to collect the usage page of each outermost
 * collection, and separately looks up a device's ids in a site's override text. Both functions
 * work on their arguments alone and keep nothing between calls; the caller decides how to combine
 * their answers.
 */
#include "tools/hid_kind.hpp"

#include <algorithm>
#include <cctype>

namespace ombrix::tools {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::vector<std::uint16_t>> topLevelUsagePages(std::span<const std::uint8_t> descriptor) {
  enum : std::uint8_t { kMain = 0, kGlobal = 1, kLocal = 2 };
  // Tags repeat across item types (0x0 is both Usage Page and Usage, 0xA both Collection and
  // Push), so a tag must be tested together with its type.
  enum : std::uint8_t { kCollection = 0xA, kEndCollection = 0xC, kUsagePage = 0x0, kPush = 0xA, kPop = 0xB, kUsage = 0x0 };
  std::vector<std::uint16_t> pages;
  std::uint16_t usagePage = 0;
  std::vector<std::uint16_t> pushed;
  int extendedPage = -1;  // from a four-byte Usage, which names its own page; -1 for none
  int depth = 0;
  std::size_t i = 0;
  while (i < descriptor.size()) {
    std::uint8_t prefix = descriptor[i++];
    if (prefix == 0xFE) {  // long item: size, tag, data
      if (i + 2 > descriptor.size()) return std::nullopt;
      std::size_t size = descriptor[i];
      i += 2 + size;
      if (i > descriptor.size()) return std::nullopt;
      continue;
    }
    std::size_t size = prefix & 0x3;
    if (size == 3) size = 4;
    if (i + size > descriptor.size()) return std::nullopt;
    std::uint32_t data = 0;
    // Data is little-endian: the item 06 00 FF has size 2, type 1 and tag 0, and sets the usage
    // page to 0xFF00.
    for (std::size_t b = 0; b < size; ++b) data |= static_cast<std::uint32_t>(descriptor[i + b]) << (8 * b);
    i += size;
    std::uint8_t type = (prefix >> 2) & 0x3;
    std::uint8_t tag = prefix >> 4;
    if (type == kGlobal && tag == kUsagePage) {
      usagePage = static_cast<std::uint16_t>(data);
    } else if (type == kGlobal && tag == kPush) {
      pushed.push_back(usagePage);
    } else if (type == kGlobal && tag == kPop) {
      // A Pop without a Push is ignored and leaves the current page in force.
      if (!pushed.empty()) {
        usagePage = pushed.back();
        pushed.pop_back();
      }
    } else if (type == kLocal && tag == kUsage) {
      // A four-byte Usage 0xFF000001 gives page 0xFF00. A shorter one clears the override, so the
      // last Usage before the collection decides.
      extendedPage = size == 4 ? static_cast<int>(data >> 16) : -1;
    } else if (type == kMain) {
      if (tag == kCollection) {
        if (depth == 0) pages.push_back(extendedPage >= 0 ? static_cast<std::uint16_t>(extendedPage) : usagePage);
        ++depth;
      } else if (tag == kEndCollection && depth > 0) {
        --depth;
      }
      extendedPage = -1;  // local items last until the next main item
    }
  }
  return pages;
}

bool isVendorDefined(std::uint16_t usagePage) { return usagePage >= 0xFF00; }

std::optional<bool> siteVerdict(std::string_view overrides, std::string_view vendorId, std::string_view productId) {
  const std::string wanted = lower(vendorId) + ":" + lower(productId);
  std::optional<bool> verdict;
  while (!overrides.empty()) {
    auto end = overrides.find('\n');
    std::string_view line = overrides.substr(0, end);
    overrides = end == std::string_view::npos ? std::string_view() : overrides.substr(end + 1);
    // Cutting the comment first lets one follow the ids on the same line; trimming also drops the
    // '\r' of a CRLF file.
    line = trim(line.substr(0, line.find('#')));
    bool never = line.starts_with('!');
    if (never) line = trim(line.substr(1));
    // A blank line never matches, since the wanted text holds a ':'. With no matching line the
    // verdict stays empty, which differs from false.
    if (lower(line) == wanted) verdict = !never;  // the last line about the ids decides
  }
  return verdict;
}

}  // namespace ombrix::tools
