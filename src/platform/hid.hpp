#pragma once
// USB HID devices through hidapi's libusb back end, behind a seam so that the drawer logic is
// tested against a fake. Enumerating and opening share one process-wide lock (hidapi's set-up
// and libusb's device list are not safe to enter from several threads at once); reading,
// writing and closing a device do not take it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace ombrix::platform {

// An owned copy of one entry of hidapi's enumeration, texts in UTF-8. All zero: no device.
struct HidDeviceInfo {
  std::string path;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string serial_number;
  std::uint16_t release_number = 0;
  std::string manufacturer_string;
  std::string product_string;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  int interface_number = 0;

  bool operator==(const HidDeviceInfo&) const = default;
};

// One opened HID interface; destroying it closes the device.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Hands `bytes` to hidapi unchanged: the first byte is the report number. Returns the count
  // hidapi reports.
  virtual Result<std::size_t> write(std::span<const std::uint8_t> bytes) = 0;
  // Waits at most `timeout` for the next input report and copies at most buffer.size() bytes of
  // it. Returns the count copied, 0 when no report came in time.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) = 0;
};

class Hid {
 public:
  virtual ~Hid() = default;
  // Every HID interface with these ids, in hidapi's order; 0 stands for any id.
  virtual std::vector<HidDeviceInfo> enumerate(std::uint16_t vendorId, std::uint16_t productId) = 0;
  // Opens the interface at `info.path`; fails with "hidapi: failed to open device".
  virtual Result<std::unique_ptr<HidDevice>> open(const HidDeviceInfo& info) = 0;
};

// The real thing, over hidapi-libusb.
Hid& systemHid();

// A wide text as hidapi supplies it, in UTF-8. Empty when it holds anything that is not a
// Unicode scalar value (a surrogate, or beyond U+10FFFF): a mangled text is worth less than none.
std::string wideToUtf8(std::wstring_view text);

}  // namespace ombrix::platform
