#include "tools/printer_queue.hpp"

#include <fstream>
#include <iterator>
#include <regex>

#include <fmt/format.h>

namespace ombrix::tools {
namespace {

namespace fs = std::filesystem;

// A sysfs attribute without its final line feed; empty when it does not exist.
std::string attribute(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

Result<fs::path> usbDeviceDir(std::string_view kernelName, const fs::path& root) {
  // USB devices are named bus-port[.port...].
  static const std::regex usbDevice("[0-9]+-[0-9]+(\\.[0-9]+)*");
  if (!std::regex_match(kernelName.begin(), kernelName.end(), usbDevice))
    return fail(fmt::format("not a USB device name: \"{}\"", kernelName));
  return root / "bus/usb/devices" / std::string(kernelName);
}

Result<spooler::PrinterIdentity> readUsbPrinter(const fs::path& dir) {
  spooler::PrinterIdentity printer;
  printer.vendorId = attribute(dir / "idVendor");
  printer.productId = attribute(dir / "idProduct");
  static const std::regex hex4("[0-9a-fA-F]{4}");
  if (!std::regex_match(printer.vendorId, hex4) || !std::regex_match(printer.productId, hex4))
    return fail(fmt::format("no USB device at {}", dir.string()));
  printer.serial = attribute(dir / "serial");
  printer.manufacturer = attribute(dir / "manufacturer");
  printer.product = attribute(dir / "product");

  // Interfaces are the subdirectories named after the device: "1-4.1:1.0".
  const std::string prefix = dir.filename().string() + ":";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    if (attribute(entry.path() / "bInterfaceClass") != "07" || attribute(entry.path() / "bInterfaceSubClass") != "01")
      continue;
    printer.deviceId = attribute(entry.path() / "ieee1284_id");
    if (!printer.deviceId.empty()) break;
  }
  return printer;
}

}  // namespace ombrix::tools
