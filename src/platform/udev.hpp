#pragma once
// Device events from the udev daemon (netlink group 2: events after rule processing), and the
// devices already present, read from the udev database.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace ombrix::platform {

struct UdevEvent {
  std::string action;
  std::string devpath;
  std::map<std::string, std::string> properties;

  // A property the event lacks reads as the empty text.
  std::string property(const std::string& name) const {
    auto it = properties.find(name);
    return it == properties.end() ? std::string() : it->second;
  }
};

class UdevMonitor {
 public:
  virtual ~UdevMonitor() = default;
  // Waits at most `timeout` for the next event; nothing when none came in time. An error reports
  // a message that could not be received; the monitor stays usable.
  virtual Result<std::optional<UdevEvent>> receiveFor(std::chrono::milliseconds timeout) = 0;
  // The devices present now whose udev database entry holds `property` (set by the rules), each
  // as the "add" event that announced it: the same properties, action "add". Events from the
  // moment the monitor was connected wait in its socket meanwhile.
  virtual Result<std::vector<UdevEvent>> present(const std::string& property) = 0;
  // From any thread: the wait of receiveFor under way, and every later one, ends at once with
  // nothing. For a program that is stopping.
  virtual void interrupt() = 0;

  // Waits as long as it takes.
  Result<UdevEvent> receive() {
    for (;;) {
      auto message = receiveFor(std::chrono::hours(24));
      if (!message) return fail(message.error());
      if (*message) return std::move(**message);
    }
  }
};

// Connects to the udev daemon's event group with a large receive buffer, so that events wait in
// the socket while one is being handled.
Result<std::unique_ptr<UdevMonitor>> connectUdevMonitor();

}  // namespace ombrix::platform
