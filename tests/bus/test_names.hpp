#pragma once
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace ombrix::testing {

// A queue name of the running test, distinct between concurrent test processes.
inline std::string uniqueQueue(const std::string& suffix = "") {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name() + suffix + "-" + std::to_string(::getpid());
}

}  // namespace ombrix::testing
