#pragma once
// What the service tells its service manager (systemd's notification socket): readiness, that it
// is alive, and a one-line status. Without a manager every call does nothing; so does this base
// class, which stands in where no manager is wanted.
#include <chrono>
#include <optional>
#include <string_view>

namespace ombrix::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // How often the manager wants to hear that the service is alive: half its watchdog time;
  // nothing when it keeps no watchdog.
  virtual std::optional<std::chrono::milliseconds> keepAliveInterval() { return std::nullopt; }
  virtual void ready() {}
  // WATCHDOG=1. Calls closer together than half the interval are not sent.
  virtual void keepAlive() {}
  // STATUS=: what the service is doing, shown by `systemctl status`. A repeated text is not sent.
  virtual void status(std::string_view) {}
};

// Says nothing to anyone.
inline Notifier& noNotifier() {
  static Notifier none;
  return none;
}

// Through libsystemd's sd_notify.
Notifier& systemNotifier();

}  // namespace ombrix::platform
