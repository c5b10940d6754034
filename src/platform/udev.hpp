#pragma once
// Device events from the udev daemon (netlink group 2: events after rule processing).
#include <map>
#include <memory>
#include <string>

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
  // Waits for the next event. An error reports a message that could not be received; the
  // monitor stays usable.
  virtual Result<UdevEvent> receive() = 0;
};

// Connects to the udev daemon's event group with a large receive buffer, so that events wait in
// the socket while one is being handled.
Result<std::unique_ptr<UdevMonitor>> connectUdevMonitor();

}  // namespace ombrix::platform
