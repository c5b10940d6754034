// The system clock's sleeps against real time.
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ombrix::platform {
namespace {

using namespace std::chrono_literals;

// A stop wakes a sleeping thread at once, and every later sleep ends at once.
TEST(SystemClock, AWakeupEndsTheSleepUnderWayAndEveryLaterOne) {
  Wakeup wakeup;
  auto before = std::chrono::steady_clock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    wakeup.wake();
  });
  systemClock().sleepUnlessWoken(30s, wakeup);
  waker.join();
  systemClock().sleepUnlessWoken(30s, wakeup);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_TRUE(wakeup.woken());

  Wakeup never;
  before = std::chrono::steady_clock::now();
  systemClock().sleepUnlessWoken(200ms, never);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
}

}  // namespace
}  // namespace ombrix::platform
