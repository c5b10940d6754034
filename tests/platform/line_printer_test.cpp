// The port status read on what is not a printer's node: the failure names the node and the reason,
// and never passes for a status. (A real printer's node is read in the booted box.)
#include <gtest/gtest.h>

#include "platform/line_printer.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::platform {
namespace {

TEST(ReadPortStatus, WhatIsNotAPrintersNodeFailsWithItsReason) {
  testing::TempDir dir;
  dir.write("lp0", "");
  const struct {
    std::filesystem::path node;
    std::string error;
  } cases[] = {
      {dir / "lp9", "open " + (dir / "lp9").string() + ": No such file or directory"},
      {dir / "lp0", "LPGETSTATUS " + (dir / "lp0").string() + ": Inappropriate ioctl for device"},
      {"/dev/null", "LPGETSTATUS /dev/null: Inappropriate ioctl for device"},
  };
  for (const auto& c : cases) {
    auto status = ReadPortStatus(c.node);
    ASSERT_FALSE(status) << c.node << " gave " << int(*status);
    EXPECT_EQ(status.error().text(), c.error);
  }
}

}  // namespace
}  // namespace ombrix::platform
