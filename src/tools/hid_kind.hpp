#pragma once
// Whether a HID device is a cash drawer, from what it says it is: the usage pages of the
// top-level collections of its report descriptor. Cash drawers use a vendor-defined page
// (0xFF00-0xFFFF); keyboards, consumer keys and mice (0x01, 0x0C), security keys (0xF1D0) and
// power devices (0x84, 0x85) do not. A site's own list of ids overrides the descriptor.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::tools {

// The usage page of each top-level collection, in order; nothing for a descriptor that ends
// inside an item.
std::optional<std::vector<std::uint16_t>> topLevelUsagePages(std::span<const std::uint8_t> descriptor);

bool isVendorDefined(std::uint16_t usagePage);

// The site's verdict on "vvvv:pppp" from its override list: lines "vvvv:pppp" (a cash drawer)
// or "!vvvv:pppp" (never one), '#' to the end of a line is a comment; case does not matter.
std::optional<bool> siteVerdict(std::string_view overrides, std::string_view vendorId, std::string_view productId);

}  // namespace ombrix::tools
