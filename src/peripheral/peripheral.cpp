#include "peripheral/peripheral.hpp"

#include "platform/hex.hpp"

namespace ombrix::peripheral {

std::string_view describe(Kind kind) {
  switch (kind) {
    case Kind::Device: return "the device";
    case Kind::CashDrawer: return "a cash drawer";
    case Kind::Printer: return "a receipt printer";
  }
  return "";
}

std::string Identity::queue() const { return fmt::format("{}-{}-{}", ombrixId, vendorId, productId); }

std::string Identity::key() const { return vendorId + productId; }

Result<std::uint16_t> parseId(std::string_view text) {
  if (text.empty()) return fail("invalid hexadecimal id \"\": empty");
  unsigned value = 0;
  for (char c : text) {
    const int digit = platform::hexDigit(c);
    if (digit < 0) return fail(fmt::format("invalid hexadecimal id {:?}: not a hexadecimal digit", text));
    value = value * 16 + static_cast<unsigned>(digit);
    if (value > 0xFFFF) return fail(fmt::format("invalid hexadecimal id {:?}: above ffff", text));
  }
  return static_cast<std::uint16_t>(value);
}

Result<HidDeviceInfo> FindDeviceInfo(const std::string& vendorId, const std::string& productId, platform::Hid& hid) {
  auto vendor = parseId(vendorId);
  if (!vendor) return fail(vendor.error());
  auto product = parseId(productId);
  if (!product) return fail(product.error());
  auto devices = hid.enumerate(*vendor, *product);
  // Both ids narrowed the search, though the text names the vendor id alone.
  if (devices.empty()) return fail(fmt::format("can't find hid. vendor id: {}", vendorId));
  return std::move(devices.front());
}

}  // namespace ombrix::peripheral
