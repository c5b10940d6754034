// The real things behind the service's seams.
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "backoffice/exchanges.hpp"
#include "checks/checks.hpp"
#include "core/probe.hpp"
#include "core/service.hpp"
#include "platform/line_printer.hpp"
#include "platform/signals.hpp"

namespace ombrix::core {

Seams Seams::real() {
  Seams s;
  s.canPhoneHome = [](const std::string& host) { return CanPhoneHome(host); };
  s.clock = &platform::systemClock();
  s.registerOmbrix = backoffice::RegisterOmbrix;
  s.pollingConnectionString = backoffice::PollingConnectionString;
  s.ombrixToken = backoffice::OmbrixToken;
  s.registerDevice = [](const backoffice::PeripheralRegistration& p, const config::Config& c) -> Status {
    if (auto registered = backoffice::RegisterPeripheral(c, p); !registered) return fail(registered.error());
    return {};
  };
  s.findDeviceInfo = [](const std::string& v, const std::string& p) { return peripheral::FindDeviceInfo(v, p); };
  s.startServer = bus::Server::Open;
  s.connectUdev = platform::connectUdevMonitor;
  s.onTerminationSignal = platform::onTerminationSignal;
  s.notifier = &platform::systemNotifier();
  s.peripherals.queueAwaited = [](const std::string& vendorId, const std::string& productId) {
    auto queue = checks::LookUpSpoolerQueue(vendorId + "-" + productId, kSpoolerLimit);
    if (!queue || (queue->has_value() && (*queue)->accepting)) return false;
    // No queue comes for a printer that is not plugged in.
    auto node = checks::UsbNodeOfIds(vendorId, productId);
    return node && node->has_value();
  };
  s.health.spoolerQueue = [](const std::string& name) { return checks::LookUpSpoolerQueue(name, kSpoolerLimit); };
  s.health.usbNode = [](const std::string& v, const std::string& p) { return checks::UsbNodeOfIds(v, p); };
  s.health.canOpen = [](const std::filesystem::path& node) -> Result<bool> {
    // Opening a USB device node claims nothing: hidapi's own opening is not disturbed.
    int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (errno == EACCES || errno == EPERM) return false;
    return fail(fmt::format("open {}: {}", node.string(), std::strerror(errno)));
  };
  s.health.printerPort = [](const std::string& v, const std::string& p) {
    return checks::ReadPrinterPort(v, p, platform::ReadPortStatus);
  };
  s.health.clockSynchronised = checks::ClockSynchronised;
  s.health.freeBytes = [](const std::filesystem::path& dir) -> std::optional<std::uint64_t> {
    struct statvfs fs{};
    if (::statvfs(dir.c_str(), &fs) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  };
  s.health.residentBytes = []() -> std::optional<std::uint64_t> {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return std::nullopt;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  };
  return s;
}

}  // namespace ombrix::core
