/*
 * Sets a peripheral's record up as a cash drawer or a receipt printer and routes later requests by
 * the flags that set-up left. Drawer set-up checks both ids and lists the HID devices before it
 * changes the record, while printer set-up just stores its arguments. The ids are kept as text and
 * parsed again at each drawer lookup, so the queue name carries them exactly as given.
 */
#include "peripheral/peripheral.hpp"

#include <string_view>

#include "platform/log.hpp"

namespace ombrix::peripheral {
namespace {

// A USB id as udev writes it: hexadecimal digits only, either case, leading zeros allowed,
// no prefix or sign, at most FFFF.
Result<std::uint16_t> parseId(std::string_view text) {
  // Without this, empty text would skip the loop and give 0, which hidapi's enumeration takes as
  // "any id".
  if (text.empty()) return fail("invalid hexadecimal id \"\": empty");
  unsigned value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return fail(fmt::format("invalid hexadecimal id {:?}: not a hexadecimal digit", text));
    }
    value = value * 16 + digit;
    // Checked after each digit, so `value` is at most FFFF before the next multiplication and long
    // input cannot overflow it. "04b8" runs 0, 4, 75, 1208; "00004b8" gives 1208 too.
    if (value > 0xFFFF) return fail(fmt::format("invalid hexadecimal id {:?}: above ffff", text));
  }
  return static_cast<std::uint16_t>(value);
}

// The whole enumeration on one line; texts quoted and escaped so that none can break the line.
std::string describe(const std::vector<HidDeviceInfo>& devices) {
  std::string line = "HID devices:";
  for (const auto& d : devices) {
    line += fmt::format(
        " {{path={:?} vendor_id={:04x} product_id={:04x} serial_number={:?} release_number={:04x} "
        "manufacturer_string={:?} product_string={:?} usage_page={:04x} usage={:04x} interface_number={}}}",
        d.path, d.vendor_id, d.product_id, d.serial_number, d.release_number, d.manufacturer_string,
        d.product_string, d.usage_page, d.usage, d.interface_number);
  }
  if (devices.empty()) line += " none";
  return line;
}

}  // namespace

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

Result<bool> Peripheral::SetDeviceHID(std::int32_t ombrixId, const std::string& vendorId,
                                      const std::string& productId, const std::string& name,
                                      const std::string& devName) {
  // The parsed numbers are dropped; this only makes sure that later lookups can parse the texts.
  // Every check comes before the first assignment, which keeps the record untouched on failure.
  if (auto vendor = parseId(vendorId); !vendor) return fail(vendor.error());
  if (auto product = parseId(productId); !product) return fail(product.error());
  // Any HID device at all will do here: the drawer itself is looked up by its ids per request.
  auto devices = seams.hid->enumerate(0, 0);
  // Logged before the emptiness test, so that a failed set-up also leaves its listing in the log.
  log::write(describe(devices));
  if (devices.empty()) return fail("device not found");
  Device = std::move(devices.front());
  OmbrixId = ombrixId;
  VendorId = vendorId;
  ProductId = productId;
  Name = name;
  DevName = devName;
  TypeIndicator = "cash_drawer";
  IsCashDrawer = true;
  CanPrint = false;
  return true;
}

// Device and DevName keep whatever they held before.
void Peripheral::SetDeviceLP(std::int32_t ombrixId, const std::string& vendorId, const std::string& productId,
                             const std::string& name) {
  OmbrixId = ombrixId;
  VendorId = vendorId;
  ProductId = productId;
  Name = name;
  TypeIndicator = "receipt_printer";
  IsCashDrawer = false;
  CanPrint = true;
}

// With id 7 and the texts "04b8" and "0202" this gives "7-04b8-0202". Letter case and leading
// zeros are kept, so "4B8" would name another queue.
std::string Peripheral::GetQueue() const { return fmt::format("{}-{}-{}", OmbrixId, VendorId, ProductId); }

// An unknown drawer request, or a record not yet set up, gets an empty reply with no error.
Reply Peripheral::Action(const std::string& request) const {
  if (IsCashDrawer) {
    if (request == "open") return CashDrawerOpen(request);
    if (request == "status") return CashDrawerStatus(request);
    return {};
  }
  if (CanPrint) return Print(request);
  return {};
}

}  // namespace ombrix::peripheral
