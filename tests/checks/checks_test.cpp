// A device's USB node found by its ids in a scratch sysfs; what keeps a spooler queue from printing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "checks/checks.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::checks {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// /sys/bus/usb/devices holds links to devices and to their interfaces; only devices have ids.
class UsbBus : public ::testing::Test {
 protected:
  void plug(const std::string& name, const std::string& vendor, const std::string& product, int bus, int dev) {
    const std::string device = "devices/pci0000:00/usb" + std::to_string(bus) + "/" + name;
    fs::create_directories(sys / device / (name + ":1.0"));
    sys.write(device + "/idVendor", vendor + "\n");
    sys.write(device + "/idProduct", product + "\n");
    sys.write(device + "/busnum", std::to_string(bus) + "\n");
    sys.write(device + "/devnum", std::to_string(dev) + "\n");
    fs::create_directories(sys / "bus/usb/devices");
    fs::create_directory_symlink(sys / device, sys / "bus/usb/devices" / name);
    fs::create_directory_symlink(sys / device / (name + ":1.0"), sys / "bus/usb/devices" / (name + ":1.0"));
  }
  testing::TempDir sys;
};

TEST_F(UsbBus, FindsTheNodeOfTheDeviceWithTheseIds) {
  plug("1-1", "0dd4", "0205", 1, 3);
  plug("1-2", "0FE0", "0100", 1, 14);
  plug("2-1", "0fe0", "0101", 2, 7);
  struct Case {
    std::string vendor, product;
    std::optional<fs::path> node;
  };
  const Case cases[] = {
      {"0dd4", "0205", "/dev/bus/usb/001/003"},
      {"0fe0", "0100", "/dev/bus/usb/001/014"},  // the kernel's case or ours: the same ids
      {"0FE0", "0101", "/dev/bus/usb/002/007"},
      {"0fe0", "0102", std::nullopt},
      {"0205", "0dd4", std::nullopt},
  };
  for (const auto& c : cases) {
    auto node = UsbNodeOfIds(c.vendor, c.product, sys.path());
    ASSERT_TRUE(node) << node.error().text();
    EXPECT_EQ(*node, c.node) << c.vendor << ":" << c.product;
  }
}

TEST_F(UsbBus, NoBusIsNothingPluggedInAndAnUnreadableDeviceIsAnError) {
  auto none = UsbNodeOfIds("0dd4", "0205", sys.path());
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, std::nullopt);

  plug("1-1", "0dd4", "0205", 1, 3);
  fs::remove(sys / "devices/pci0000:00/usb1/1-1/devnum");
  EXPECT_FALSE(UsbNodeOfIds("0dd4", "0205", sys.path()));
}

TEST(TimesyncSynchronised, ItsFlagFileOnceSynchronisedAndAnErrorWithoutItsDirectory) {
  testing::TempDir run;
  EXPECT_FALSE(TimesyncSynchronised(run / "timesync"));
  fs::create_directory(run / "timesync");
  auto waiting = TimesyncSynchronised(run / "timesync");
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);
  run.write("timesync/synchronized", "");
  auto synchronised = TimesyncSynchronised(run / "timesync");
  ASSERT_TRUE(synchronised);
  EXPECT_TRUE(*synchronised);
}

TEST(SpoolerQueueFaults, NamesWhatKeepsJobsFromThePrinter) {
  EXPECT_THAT(SpoolerQueueFaults({true, true, true, "usb://x", 4}), ElementsAre());
  EXPECT_THAT(SpoolerQueueFaults({false, false, false, "usb://x", 0}),
              ElementsAre("stopped", "rejecting jobs", "not raw (it has a driver)"));
  EXPECT_THAT(SpoolerQueueFaults({true, false, true, "", 0}), ElementsAre("rejecting jobs"));
}

}  // namespace
}  // namespace ombrix::checks
