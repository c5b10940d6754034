#include "core/printer_watch.hpp"

#include "platform/log.hpp"

namespace ombrix::core {
namespace {

using checks::PortStatus;

// Each part of the status that can go wrong, with the lines for going wrong and for coming right.
struct Part {
  bool (*wrong)(const PortStatus&);
  const char* wentWrong;
  const char* cameRight;
};
constexpr Part kParts[] = {
    {[](const PortStatus& s) { return s.paperEmpty; }, "is out of paper", "has paper again"},
    {[](const PortStatus& s) { return !s.online; }, "is offline", "is online again"},
    {[](const PortStatus& s) { return s.error; }, "reports an error", "no longer reports an error"},
};

// Against the status read before (none: the first), whatever came between: a printer that could
// not be told for a while and reads as before has not changed.
void logChanges(const std::string& printer, const std::optional<PortStatus>& before, const PortStatus& now) {
  for (const auto& part : kParts) {
    const bool was = before && part.wrong(*before), is = part.wrong(now);
    if (is && !was) log::Printf("Printer {} {}", printer, part.wentWrong);
    if (!is && was) log::Printf("Printer {} {}", printer, part.cameRight);
  }
}

}  // namespace

void PrinterWatch::start() {
  thread_ = std::thread([this] {
    while (!stopWakeup_.woken()) {
      poll();
      stopWakeup_.waitFor(kEvery);
    }
  });
}

void PrinterWatch::stop() {
  stopWakeup_.wake();
  if (thread_.joinable()) thread_.join();
}

void PrinterWatch::poll() {
  for (const auto& [vendorId, productId] : printers_()) {
    // Read outside the lock: a printer that does not answer takes the driver's time-out.
    const checks::PortReading reading = read_(vendorId, productId);
    const std::string printer = vendorId + "-" + productId;
    std::lock_guard lock(mutex_);
    const bool first = !watched_.contains(printer);
    Watched& w = watched_[printer];
    std::optional<PortStatus> shown = w.port.status;
    switch (reading.outcome) {
      case checks::PortReading::Outcome::Read:
        shown = reading.status;
        w.port.readAt = clock_.steadyNow();
        break;
      case checks::PortReading::Outcome::Held:  // the last status read stands
        break;
      case checks::PortReading::Outcome::Absent:
      case checks::PortReading::Outcome::Failed:
        shown.reset();
        break;
    }
    w.port.reason = reading.reason;
    if (first || shown != w.port.status) w.port.changedAt = clock_.now();
    w.port.status = shown;

    if (reading.outcome == checks::PortReading::Outcome::Read) {
      logChanges(printer, w.lastRead, reading.status);
      w.lastRead = reading.status;
      w.loggedFailure.clear();
    } else if (reading.outcome == checks::PortReading::Outcome::Failed && reading.reason != w.loggedFailure) {
      log::Printf("Printer {} port status unknown: {}", printer, log::Escaped(reading.reason));
      w.loggedFailure = reading.reason;
    }
  }
}

std::optional<PrinterPort> PrinterWatch::port(const std::string& vendorId, const std::string& productId) const {
  std::lock_guard lock(mutex_);
  auto it = watched_.find(vendorId + "-" + productId);
  if (it == watched_.end()) return std::nullopt;
  return it->second.port;
}

}  // namespace ombrix::core
