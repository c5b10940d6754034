// The cash drawer: one-byte output report 0x01 opens it; the first byte of its input reports
// tells its state (0x00 closed, 0x80 open).
#include <array>
#include <chrono>

#include "peripheral/peripheral.hpp"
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

// Looks the drawer up by its ids and opens it, logging why when it cannot.
Result<std::unique_ptr<platform::HidDevice>> openDrawer(const Peripheral& p) {
  platform::Hid& hid = *p.seams.hid;
  auto info = FindDeviceInfo(p.VendorId, p.ProductId, hid);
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

Reply Peripheral::CashDrawerOpen(const std::string&) const {
  auto device = openDrawer(*this);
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

Reply Peripheral::CashDrawerStatus(const std::string&) const {
  auto device = openDrawer(*this);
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
