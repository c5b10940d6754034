// The port status read on what is not a printer's node: the failure names the node and the reason,
// and never passes for a status. (A real printer's node is read in the booted box.)
#include <gtest/gtest.h>

#include "platform/line_printer.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::platform {
namespace {

// The kernel refuses the request on what is not a printer's node; qemu-user, which runs the
// boards' tests, knows no printer ioctl and refuses it itself, with another reason.
bool refusedIoctl(const std::string& text, const std::string& node) {
  return text == "LPGETSTATUS " + node + ": Inappropriate ioctl for device" ||
         text == "LPGETSTATUS " + node + ": Function not implemented";
}

TEST(ReadPortStatus, WhatIsNotAPrintersNodeFailsWithItsReason) {
  testing::TempDir dir;
  dir.write("lp0", "");
  auto missing = ReadPortStatus(dir / "lp9");
  ASSERT_FALSE(missing) << "a missing node gave " << int(*missing);
  EXPECT_EQ(missing.error().text(), "open " + (dir / "lp9").string() + ": No such file or directory");
  for (const std::filesystem::path& node : {dir / "lp0", std::filesystem::path("/dev/null")}) {
    auto status = ReadPortStatus(node);
    ASSERT_FALSE(status) << node << " gave " << int(*status);
    EXPECT_TRUE(refusedIoctl(status.error().text(), node.string())) << status.error().text();
  }
}

}  // namespace
}  // namespace ombrix::platform
