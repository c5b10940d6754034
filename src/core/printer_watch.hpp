#pragma once
// What the service knows of its printers' ports (paper, online, error), read every few seconds on
// a thread of its own, so that no request and no "health" answer ever waits on a printer. A change
// is logged once, as it comes, never once per read.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "checks/checks.hpp"
#include "platform/clock.hpp"

namespace ombrix::core {

// One printer's port as last seen.
struct PrinterPort {
  // What the printer said; none while it cannot be told (not plugged in, its node unreadable, not
  // read yet). While the spooler holds the printer for a job the last status read stands.
  std::optional<checks::PortStatus> status;
  std::optional<std::chrono::steady_clock::time_point> readAt;     // of `status`
  std::optional<std::chrono::system_clock::time_point> changedAt;  // when `status` last took another value
  std::string reason;  // why the last look read nothing; empty when it read the printer
};

class PrinterWatch {
 public:
  // A printer's port now (checks::ReadPrinterPort), by its vendor and product id.
  using Reader = std::function<checks::PortReading(const std::string& vendorId, const std::string& productId)>;
  // The printers to watch, as pairs of ids: asked afresh at every round.
  using Printers = std::function<std::vector<std::pair<std::string, std::string>>()>;

  static constexpr std::chrono::seconds kEvery{2};

  PrinterWatch(Reader read, Printers printers, platform::Clock& clock)
      : read_(std::move(read)), printers_(std::move(printers)), clock_(clock) {}
  ~PrinterWatch() { stop(); }
  PrinterWatch(const PrinterWatch&) = delete;
  PrinterWatch& operator=(const PrinterWatch&) = delete;

  // Looks at every printer now, then every kEvery on a thread of its own, until stop().
  void start();
  void stop();
  // One round: every printer read once, its changes logged.
  void poll();

  // The port of the printer with these ids; none before it was first looked at.
  std::optional<PrinterPort> port(const std::string& vendorId, const std::string& productId) const;

 private:
  struct Watched {
    PrinterPort port;
    std::optional<checks::PortStatus> lastRead;  // the last status read, kept while it cannot be told
    std::string loggedFailure;                   // the failure logged last, so that it is logged once
  };

  Reader read_;
  Printers printers_;
  platform::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Watched> watched_;  // by "<vendor id>-<product id>"; guarded by mutex_
  platform::Wakeup stopWakeup_;
  std::thread thread_;
};

}  // namespace ombrix::core
