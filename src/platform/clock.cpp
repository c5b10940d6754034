/*
 * Supplies the real clock and the wakeup that cuts its sleeps short, with a mutex-guarded flag
 * that stays set once woken.
 */
#include "platform/clock.hpp"

#include <thread>

namespace ombrix::platform {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  void sleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  void sleepUnlessWoken(std::chrono::milliseconds duration, Wakeup& wakeup) override { wakeup.waitFor(duration); }
};

}  // namespace

void Wakeup::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

bool Wakeup::woken() const {
  std::lock_guard lock(mutex_);
  return woken_;
}

void Wakeup::waitFor(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting, so an earlier wake is not missed, and again after each
  // spurious wakeup.
  changed_.wait_for(lock, duration, [this] { return woken_; });
}

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace ombrix::platform
