#pragma once
// Time and waiting, behind a seam so that logic with pauses of seconds is tested instantly.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ombrix::platform {

// Ends sleeps early, from any thread: once woken, a sleep under way and every later one end at once.
class Wakeup {
 public:
  void wake();
  bool woken() const;
  // Waits `duration`, or until woken.
  void waitFor(std::chrono::milliseconds duration);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = false;  // guarded by mutex_
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  // Time that never jumps, for durations: the real one unless a fake says otherwise.
  virtual std::chrono::steady_clock::time_point steadyNow() { return std::chrono::steady_clock::now(); }
  virtual void sleepFor(std::chrono::milliseconds duration) = 0;
  // Sleeps like sleepFor, but only until `wakeup` is woken. A clock whose time does not pass on
  // its own may leave this as it is: a sleepFor.
  virtual void sleepUnlessWoken(std::chrono::milliseconds duration, Wakeup& wakeup) {
    (void)wakeup;
    sleepFor(duration);
  }
};

Clock& systemClock();

}  // namespace ombrix::platform
