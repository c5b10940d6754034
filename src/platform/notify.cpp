/*
 * Sends service state through sd_notify and drops calls that come too soon or repeat the last
 * text. The constructor reads the watchdog setting once; keepAlive and status then compare against
 * what they last sent.
 */
#include "platform/notify.hpp"

#include <cstdint>
#include <string>

#include <systemd/sd-daemon.h>

namespace ombrix::platform {
namespace {

class SystemdNotifier final : public Notifier {
 public:
  SystemdNotifier() {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
      interval_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(usec / 2));
  }

  std::optional<std::chrono::milliseconds> keepAliveInterval() override { return interval_; }

  void ready() override { (void)sd_notify(0, "READY=1"); }

  void keepAlive() override {
    if (!interval_) return;
    auto now = std::chrono::steady_clock::now();
    // With a 30 s watchdog interval_ is 15 s, so calls within 7.5 s of the last one sent are
    // dropped.
    if (everSent_ && now - sent_ < *interval_ / 2) return;
    everSent_ = true;
    sent_ = now;
    (void)sd_notify(0, "WATCHDOG=1");
  }

  void status(std::string_view text) override {
    if (text == status_) return;
    status_ = text;
    (void)sd_notify(0, ("STATUS=" + status_).c_str());
  }

 private:
  std::optional<std::chrono::milliseconds> interval_;
  // Without this flag a first call soon after the clock's epoch could be dropped.
  bool everSent_ = false;
  std::chrono::steady_clock::time_point sent_;
  std::string status_;
};

}  // namespace

Notifier& systemNotifier() {
  static SystemdNotifier notifier;
  return notifier;
}

}  // namespace ombrix::platform
