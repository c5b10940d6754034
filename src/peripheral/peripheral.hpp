#pragma once
// One point-of-sale device attached over USB: a HID cash drawer or a receipt printer reached
// through the print spooler. Set up once by discovery, then only read.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "platform/error.hpp"

namespace ombrix::backoffice { struct OmbrixPeripheralResponse; }

namespace ombrix::peripheral {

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

// A request handler's answer: the reply text, and the error that only reaches the log.
struct Reply {
  std::string text;
  std::optional<Error> error;
};

class Peripheral {
 public:
  HidDeviceInfo Device;
  std::int32_t OmbrixId = 0;
  std::string VendorId;
  std::string ProductId;
  std::string TypeIndicator;
  std::string Name;
  std::string DevName;
  bool CanPrint = false;
  bool IsCashDrawer = false;

  // Set-up as a cash drawer; fails (record untouched) on bad ids or when no HID device is listed.
  Result<bool> SetDeviceHID(std::int32_t ombrixId, const std::string& vendorId, const std::string& productId,
                            const std::string& name, const std::string& devName);
  // Set-up as a receipt printer; checks nothing.
  void SetDeviceLP(std::int32_t ombrixId, const std::string& vendorId, const std::string& productId,
                   const std::string& name);

  // "<OmbrixId>-<VendorId>-<ProductId>": the request queue and the back office's identifier.
  std::string GetQueue() const;

  // Registers the peripheral with the back office under the configuration's device (registration.cpp).
  Result<backoffice::OmbrixPeripheralResponse> RegisterDevice(config::Config config) const;
};

}  // namespace ombrix::peripheral
