#pragma once
// A service manager that keeps what it was told, in order ("READY=1", "WATCHDOG=1",
// "STATUS=..."), with or without a watchdog. Unlike the real one it drops nothing.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/notify.hpp"

namespace ombrix::testing {

class FakeNotifier final : public platform::Notifier {
 public:
  std::optional<std::chrono::milliseconds> interval;
  std::vector<std::string> told;

  std::optional<std::chrono::milliseconds> keepAliveInterval() override { return interval; }
  void ready() override { told.push_back("READY=1"); }
  void keepAlive() override { told.push_back("WATCHDOG=1"); }
  void status(std::string_view text) override { told.push_back("STATUS=" + std::string(text)); }

  // The status lines told, each repetition of the previous one left out.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& m : told)
      if (m.starts_with("STATUS=") && (out.empty() || out.back() != m.substr(7))) out.push_back(m.substr(7));
    return out;
  }
};

}  // namespace ombrix::testing
