#pragma once
// Time and waiting, behind a seam so that logic with pauses of seconds is tested instantly.
#include <chrono>

namespace ombrix::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual void sleepFor(std::chrono::milliseconds duration) = 0;
};

Clock& systemClock();

}  // namespace ombrix::platform
