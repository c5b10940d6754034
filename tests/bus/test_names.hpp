#pragma once
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "bus/message.hpp"

namespace ombrix::testing {

// A queue name of the running test, distinct between concurrent test processes.
inline std::string uniqueQueue(const std::string& suffix = "") {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name() + suffix + "-" + std::to_string(::getpid());
}

// Dial settings for tests: short time limits, quick retries.
inline bus::DialSettings quickDial() {
  using namespace std::chrono_literals;
  bus::DialSettings s;
  s.connectTimeout = 2s;
  s.handshakeTimeout = 2s;
  s.delay = 200ms;
  return s;
}

}  // namespace ombrix::testing
