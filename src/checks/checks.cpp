/*
 * Finds out how a printer's queue and port, a cash drawer's USB node and the system clock stand,
 * by asking the spooler, sysfs and the kernel. Both lookups by id start from usbDeviceDir, which
 * matches the ids in sysfs; one then builds the USB node's path from the directory, the other
 * searches below it for the printer driver's node. ReadPrinterPort takes that second path, hands
 * the node to the caller's reader and decodes the byte. A failed Result means the question could
 * not be answered, while an empty optional means that the thing is not there. Nothing is
 * remembered between calls.
 */
#include "checks/checks.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <sys/timex.h>

#include <fmt/format.h>

#include "spooler/spooler.hpp"

namespace ombrix::checks {
namespace {

namespace fs = std::filesystem;

// The spooler's USB back end takes the printer from its driver for every job, and the driver's node
// goes until the job is over.
constexpr const char* kHeld = "no printer node: the spooler is printing, or usblp is not loaded";

// A file that cannot be opened and one that does not start with a number fail alike, since either
// leaves the stream in a failed state.
Result<unsigned> readNumber(const fs::path& file) {
  std::ifstream in(file);
  unsigned value = 0;
  if (!(in >> value)) return fail(fmt::format("cannot read {}", file.string()));
  return value;
}

// A missing or empty file gives an empty word, not an error, so usbDeviceDir can pass over entries
// without id files.
std::string readWord(const fs::path& file) {
  std::ifstream in(file);
  std::string word;
  in >> word;
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  return word;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The kernel's numbers are padded to three digits: bus 1, device 12 becomes /dev/bus/usb/001/012.
// A device gets a new number when it is plugged in again, so the path should not be kept.
Result<fs::path> nodeOf(const fs::path& usbDevice) {
  auto bus = readNumber(usbDevice / "busnum");
  if (!bus) return fail(bus.error());
  auto dev = readNumber(usbDevice / "devnum");
  if (!dev) return fail(dev.error());
  return fs::path(fmt::format("/dev/bus/usb/{:03}/{:03}", *bus, *dev));
}

}  // namespace

Result<std::optional<SpoolerQueue>> LookUpSpoolerQueue(const std::string& name, std::chrono::milliseconds limit) {
  auto state = spooler::cupsSpooler({}, limit)->queue(name);
  if (!state) return fail(state.error());
  // An unknown queue is a successful answer with nothing inside; callers must check both levels.
  if (!state->exists) return std::optional<SpoolerQueue>();
  return std::optional<SpoolerQueue>(
      SpoolerQueue{state->enabled, state->accepting, state->raw, state->deviceUri, state->jobs});
}

std::vector<std::string> SpoolerQueueFaults(const SpoolerQueue& queue) {
  std::vector<std::string> wrong;
  if (!queue.enabled) wrong.push_back("stopped");
  if (!queue.accepting) wrong.push_back("rejecting jobs");
  if (!queue.raw) wrong.push_back("not raw (it has a driver)");
  return wrong;
}

Result<bool> ClockSynchronised() {
  timex tx{};  // modes 0: only reads
  int state = ::ntp_adjtime(&tx);
  // TIME_ERROR is not negative either, so a call that worked can still report an unsynchronised
  // clock.
  if (state >= 0) return state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
  // Copied at once: the file checks in TimesyncSynchronised may overwrite errno before the message
  // below is built.
  const int error = errno;
  if (error == EPERM) {
    // Without an answer from timesyncd, the kernel's refusal is what gets reported.
    if (auto timesync = TimesyncSynchronised(); timesync) return timesync;
  }
  return fail(fmt::format("ntp_adjtime: {}", std::strerror(error)));
}

Result<bool> TimesyncSynchronised(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir / "synchronized", ec)) return true;
  if (fs::is_directory(dir, ec)) return false;
  return fail(fmt::format("no {}", dir.string()));
}

Result<fs::path> UsbNodeOf(const platform::UdevEvent& hidraw, const fs::path& sysRoot) {
  // In the path below, "device" is a symbolic link, so the kernel applies each ".." to the link's
  // target: the first leads to the interface, the second to the USB device. Normalising the path
  // as text would cancel "device" and end up elsewhere.
  if (hidraw.devpath.empty()) return fail("udev gives no device path");
  // devpath begins with "/": appended to the root, not replacing it.
  return nodeOf(sysRoot / hidraw.devpath.substr(1) / "device" / ".." / "..");
}

namespace {
// The sysfs directory of the USB device with these ids, if one is plugged in.
Result<std::optional<fs::path>> usbDeviceDir(const std::string& vendorId, const std::string& productId,
                                             const fs::path& sysRoot) {
  const fs::path devices = sysRoot / "bus" / "usb" / "devices";
  std::error_code ec;
  fs::directory_iterator it(devices, ec);
  // Without a USB bus, nothing is plugged in.
  if (ec == std::errc::no_such_file_or_directory) return std::optional<fs::path>();
  if (ec) return fail(fmt::format("cannot list {}: {}", devices.string(), ec.message()));
  // The ids are compared as text: "04B8" matches sysfs's "04b8", but "4b8" does not. With two
  // devices of the same ids, the directory's order, which is unspecified, decides which one is
  // found.
  const std::string vendor = lower(vendorId), product = lower(productId);
  // Interfaces have no ids of their own; only devices do.
  for (const auto& entry : it)
    if (readWord(entry.path() / "idVendor") == vendor && readWord(entry.path() / "idProduct") == product)
      return std::optional<fs::path>(entry.path());
  return std::optional<fs::path>();
}
}  // namespace

Result<std::optional<fs::path>> UsbNodeOfIds(const std::string& vendorId, const std::string& productId,
                                              const fs::path& sysRoot) {
  auto dir = usbDeviceDir(vendorId, productId, sysRoot);
  if (!dir) return fail(dir.error());
  if (!*dir) return std::optional<fs::path>();
  auto node = nodeOf(**dir);
  if (!node) return fail(node.error());
  return std::optional<fs::path>(std::move(*node));
}

// The error bit is inverted. 0x18 reads as online with paper and no error; 0x30 as online, out of
// paper and in error.
PortStatus DecodePortStatus(std::uint8_t byte) {
  return PortStatus{.paperEmpty = (byte & 0x20) != 0, .online = (byte & 0x10) != 0, .error = (byte & 0x08) == 0};
}

std::vector<std::string> PortStatusFaults(const PortStatus& status) {
  std::vector<std::string> faults;
  if (status.paperEmpty) faults.push_back("out of paper");
  if (!status.online) faults.push_back("offline");
  if (status.error) faults.push_back("in error");
  return faults;
}

Result<PrinterNode> PrinterNodeOfIds(const std::string& vendorId, const std::string& productId,
                                     const fs::path& sysRoot, const fs::path& devRoot) {
  auto dir = usbDeviceDir(vendorId, productId, sysRoot);
  if (!dir) return fail(dir.error());
  if (!*dir) return PrinterNode{};
  PrinterNode found{.present = true, .node = std::nullopt};
  // The driver's node hangs below one of the device's interfaces ("1-4.1:1.0/usbmisc/lp0").
  const std::string device = (*dir)->filename().string();
  // Errors of the listings below are dropped on purpose of the search: an interface without a
  // "usbmisc" directory yields an empty loop, and the next one is tried.
  std::error_code ec;
  for (const auto& interface : fs::directory_iterator(**dir, ec)) {
    // The colon keeps devices behind a hub out: for "1-4", the entry "1-4:1.0" is an interface,
    // while "1-4.1" is another device.
    if (!interface.path().filename().string().starts_with(device + ":")) continue;
    for (const auto& lp : fs::directory_iterator(interface.path() / "usbmisc", ec)) {
      const std::string name = lp.path().filename().string();
      if (!name.starts_with("lp")) continue;
      // udev's name for the node, from the kernel ("usb/lp0").
      std::string devname = "usb/" + name;
      // The kernel's DEVNAME replaces the name guessed above; if the file cannot be read, the
      // guess stands.
      std::ifstream uevent(lp.path() / "uevent");
      for (std::string line; std::getline(uevent, line);)
        if (line.starts_with("DEVNAME=")) devname = line.substr(8);
      found.node = devRoot / devname;
      return found;
    }
  }
  // Present, but without a node: ReadPrinterPort reports this as Held, not as Absent.
  return found;
}

PortReading ReadPrinterPort(const std::string& vendorId, const std::string& productId, const PortStatusReader& read,
                            const fs::path& sysRoot, const fs::path& devRoot) {
  using Outcome = PortReading::Outcome;
  auto found = PrinterNodeOfIds(vendorId, productId, sysRoot, devRoot);
  if (!found) return {Outcome::Failed, {}, found.error().text()};
  if (!found->present) return {Outcome::Absent, {}, "not plugged in"};
  if (!found->node) return {Outcome::Held, {}, kHeld};
  auto byte = read(*found->node);
  if (!byte) {
    // The spooler's back end took the printer from the driver while it was being read.
    auto again = PrinterNodeOfIds(vendorId, productId, sysRoot, devRoot);
    // Only a printer that is still plugged in and has lost its node counts as held. If it was
    // unplugged, the lookup fails or a node is there, the first read's error is reported.
    if (again && again->present && !again->node)
      return {Outcome::Held, {}, kHeld};
    return {Outcome::Failed, {}, byte.error().text()};
  }
  return {Outcome::Read, DecodePortStatus(*byte), ""};
}

}  // namespace ombrix::checks
