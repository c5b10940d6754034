#pragma once
// Collects the logger's lines for the lifetime of the object; standard error gets them back after.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "platform/log.hpp"

namespace ombrix::testing {

class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<Lines>()) { log::setSink(sink_); }
  ~CapturedLog() { log::setSink(std::make_shared<log::FdSink>(STDERR_FILENO)); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // The messages logged so far, without their timestamps and line feeds.
  std::vector<std::string> messages() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->messages;
  }

  // Waits until `message` has been logged (another thread may log it); false after `timeout`.
  bool waitFor(const std::string& message, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return waitUntil([&](const std::string& m) { return m == message; }, timeout);
  }
  bool waitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return waitUntil([&](const std::string& m) { return m.starts_with(prefix); }, timeout);
  }

 private:
  template <typename Match>
  bool waitUntil(Match match, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(sink_->mutex);
    return sink_->logged.wait_for(lock, timeout, [&] {
      for (const auto& m : sink_->messages)
        if (match(m)) return true;
      return false;
    });
  }

  struct Lines : log::Sink {
    void write(std::string_view line) override {
      // "YYYY/MM/DD HH:MM:SS " is 20 characters.
      std::string_view message = line.substr(20);
      if (message.ends_with('\n')) message.remove_suffix(1);
      {
        std::lock_guard lock(mutex);
        messages.emplace_back(message);
      }
      logged.notify_all();
    }
    mutable std::mutex mutex;
    mutable std::condition_variable logged;
    std::vector<std::string> messages;
  };
  std::shared_ptr<Lines> sink_;
};

}  // namespace ombrix::testing
