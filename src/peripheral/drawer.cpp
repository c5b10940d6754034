#include "peripheral/drawer.hpp"

#include <array>
#include <chrono>
#include <vector>

#include "platform/log.hpp"

namespace ombrix::peripheral {
namespace {

constexpr std::uint8_t kOpenCommand = 0x01;
constexpr std::uint8_t kClosed = 0x00;
constexpr std::uint8_t kOpen = 0x80;
// Neither state: what the buffer holds when no report came.
constexpr std::uint8_t kNoStatus = 0x01;
// hidapi's own limit for a write is 1000 ms; a drawer that sends no report within twice that is
// taken as silent. Without a limit a silent drawer would hold its queue for ever.
constexpr std::chrono::milliseconds kStatusReadTimeout{2000};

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

// Looks the drawer up by its ids and opens it, logging why when it cannot.
Result<std::unique_ptr<platform::HidDevice>> openDrawer(const Identity& id, platform::Hid& hid) {
  auto info = FindDeviceInfo(id.vendorId, id.productId, hid);
  if (!info) {
    log::Println("Finding HID error: ", info.error());
    return fail(info.error());
  }
  auto device = hid.open(*info);
  if (!device) {
    log::Println("Open error: ", device.error());
    return fail(device.error());
  }
  return device;
}

// Reads one input report's first byte into `status`; a read that fails leaves it as it was.
Status readStatus(platform::HidDevice& device, std::uint8_t& status) {
  std::array<std::uint8_t, 1> buffer{status};
  auto n = device.read(buffer, kStatusReadTimeout);
  if (!n) return fail(n.error());
  if (*n == 0) return fail(fmt::format("no status report within {} ms", kStatusReadTimeout.count()));
  status = buffer[0];
  return {};
}

}  // namespace

Result<CashDrawer> SetDeviceHID(Identity identity, Seams seams) {
  if (auto vendor = parseId(identity.vendorId); !vendor) return fail(vendor.error());
  if (auto product = parseId(identity.productId); !product) return fail(product.error());
  // Any HID device at all will do here: the drawer itself is looked up by its ids per request.
  auto devices = seams.hid->enumerate(0, 0);
  log::write(describe(devices));
  if (devices.empty()) return fail("device not found");
  return CashDrawer(std::move(identity), seams);
}

bus::Reply CashDrawer::handle(const std::string& request) const {
  if (request == "open") return CashDrawerOpen();
  if (request == "status") return CashDrawerStatus();
  return {};
}

bus::Reply CashDrawer::CashDrawerOpen() const {
  auto device = openDrawer(identity_, *seams_.hid);
  if (!device) return {"", device.error()};
  const std::array<std::uint8_t, 1> command{kOpenCommand};
  auto written = (*device)->write(command);
  if (!written) {
    log::Println("Write failed:", written.error());
    return {"", written.error()};
  }
  log::Printf("Written {} bytes\n", *written);
  return {"OK", std::nullopt};
}

bus::Reply CashDrawer::CashDrawerStatus() const {
  auto device = openDrawer(identity_, *seams_.hid);
  if (!device) return {"", device.error()};
  std::uint8_t status = kNoStatus;
  // Two reads: the second report decides; the first one only when the second read fails.
  (void)readStatus(**device, status);
  if (auto read = readStatus(**device, status); !read) log::Println("Unable to read status: ", read.error());
  if (status == kClosed) return {"closed", std::nullopt};
  if (status == kOpen) return {"open", std::nullopt};
  return {"", Error("unknown status")};
}

}  // namespace ombrix::peripheral
