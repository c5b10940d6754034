// udev properties: an event as the monitor hands it over (NUL-separated NAME=value entries, as in
// a uevent), through discovery's matcher, then the ids through the peripheral's id parsers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/matcher.hpp"
#include "peripheral/peripheral.hpp"

namespace {

// One HID device with the ids asked for, whatever they are: the look-up goes its whole way.
class AnyHid final : public ombrix::platform::Hid {
 public:
  std::vector<ombrix::platform::HidDeviceInfo> enumerate(std::uint16_t vendorId, std::uint16_t productId) override {
    ombrix::platform::HidDeviceInfo d;
    d.path = "1-1:1.0";
    d.vendor_id = vendorId;
    d.product_id = productId;
    return {d};
  }
  ombrix::Result<std::unique_ptr<ombrix::platform::HidDevice>> open(const ombrix::platform::HidDeviceInfo&) override {
    return ombrix::fail("not here");
  }
};

ombrix::platform::UdevEvent parseEvent(std::string_view data) {
  ombrix::platform::UdevEvent event;
  while (!data.empty()) {
    std::size_t end = data.find('\0');
    std::string_view entry = data.substr(0, end);
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    std::string value(entry.substr(eq + 1));
    if (name == "ACTION") event.action = value;
    if (name == "DEVPATH") event.devpath = value;
    event.properties[name] = std::move(value);
  }
  return event;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto matcher = ombrix::core::getUdevMatcher();
  auto event = parseEvent(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)matcher.matches(event);
  AnyHid hid;
  auto info = ombrix::peripheral::FindDeviceInfo(event.property("VENDORID"), event.property("PRODUCTID"), hid);
  // An id that parses is at most four hexadecimal digits' worth.
  if (info && (info->vendor_id > 0xffff || info->product_id > 0xffff)) std::abort();
  return 0;
}
