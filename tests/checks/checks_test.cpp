// A device's USB node and a printer driver's node found by their ids in a scratch sysfs; what keeps
// a spooler queue from printing; a printer's port status byte in words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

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
  // The printer driver's node below the device's first interface, as usblp makes it.
  void bindPrinterDriver(const std::string& name, int bus, int minor) {
    const fs::path lp = sys / ("devices/pci0000:00/usb" + std::to_string(bus) + "/" + name + "/" + name +
                               ":1.0/usbmisc/lp" + std::to_string(minor));
    fs::create_directories(lp);
    sys.write(fs::relative(lp / "uevent", sys.path()),
              fmt::format("MAJOR=180\nMINOR={}\nDEVNAME=usb/lp{}\n", minor, minor));
  }
  void unbindPrinterDriver(const std::string& name, int bus) {
    fs::remove_all(sys / ("devices/pci0000:00/usb" + std::to_string(bus) + "/" + name + "/" + name + ":1.0/usbmisc"));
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

// The driver's node is found afresh each time: it goes while the spooler prints and may come back
// under another number.
TEST_F(UsbBus, APrintersDriverNodeAndWhereThereIsNone) {
  plug("1-4.1", "04b8", "0202", 1, 5);
  plug("1-2", "0fe0", "0100", 1, 6);  // a drawer: no printer driver
  bindPrinterDriver("1-4.1", 1, 0);
  const fs::path dev = "/scratch/dev";
  auto bound = PrinterNodeOfIds("04B8", "0202", sys.path(), dev);
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_TRUE(bound->present);
  EXPECT_EQ(bound->node, dev / "usb/lp0");

  unbindPrinterDriver("1-4.1", 1);
  auto held = PrinterNodeOfIds("04b8", "0202", sys.path(), dev);
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_TRUE(held->present);
  EXPECT_EQ(held->node, std::nullopt);

  bindPrinterDriver("1-4.1", 1, 3);
  auto back = PrinterNodeOfIds("04b8", "0202", sys.path(), dev);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->node, dev / "usb/lp3");

  for (auto [vendor, product] : {std::pair{"0fe0", "0100"}, std::pair{"04b8", "0203"}}) {
    auto other = PrinterNodeOfIds(vendor, product, sys.path(), dev);
    ASSERT_TRUE(other) << other.error().text();
    EXPECT_EQ(other->present, std::string(vendor) == "0fe0") << vendor << ":" << product;
    EXPECT_EQ(other->node, std::nullopt) << vendor << ":" << product;
  }
}

// What reading the port gives, for each place the printer can be in; the byte comes from the seam.
TEST_F(UsbBus, ReadingAPrintersPort) {
  using Outcome = PortReading::Outcome;
  plug("1-1", "0dd4", "0205", 1, 3);
  std::vector<fs::path> asked;
  Result<std::uint8_t> answer = std::uint8_t{0x38};
  std::function<void()> whileReading = [] {};
  PortStatusReader read = [&](const fs::path& node) -> Result<std::uint8_t> {
    asked.push_back(node);
    whileReading();
    return answer;
  };
  auto reading = [&] { return ReadPrinterPort("0dd4", "0205", read, sys.path(), "/dev"); };

  EXPECT_EQ(ReadPrinterPort("0dd4", "0206", read, sys.path(), "/dev").outcome, Outcome::Absent);
  auto held = reading();
  EXPECT_EQ(held.outcome, Outcome::Held);
  EXPECT_THAT(held.reason, ::testing::HasSubstr("the spooler is printing"));
  EXPECT_TRUE(asked.empty()) << "nothing is opened while the spooler holds the printer";

  bindPrinterDriver("1-1", 1, 1);
  auto empty = reading();
  EXPECT_EQ(empty.outcome, Outcome::Read);
  EXPECT_EQ(empty.status, (PortStatus{.paperEmpty = true, .online = true, .error = false}));
  EXPECT_EQ(empty.reason, "");
  EXPECT_THAT(asked, ElementsAre("/dev/usb/lp1"));

  answer = fail("LPGETSTATUS /dev/usb/lp1: Input/output error");
  auto silent = reading();
  EXPECT_EQ(silent.outcome, Outcome::Failed);
  EXPECT_EQ(silent.reason, "LPGETSTATUS /dev/usb/lp1: Input/output error");

  // The spooler's back end takes the printer from its driver in the middle of a read.
  whileReading = [&] { unbindPrinterDriver("1-1", 1); };
  EXPECT_EQ(reading().outcome, Outcome::Held);
}

TEST(PortStatus, TheStatusByteInWords) {
  struct Case {
    std::uint8_t byte;
    PortStatus status;
    std::vector<std::string> faults;
  };
  // The first four are what a printer gadget set and usblp gave back, in a booted box.
  const Case cases[] = {
      {0x18, {.paperEmpty = false, .online = true, .error = false}, {}},
      {0x38, {.paperEmpty = true, .online = true, .error = false}, {"out of paper"}},
      {0x08, {.paperEmpty = false, .online = false, .error = false}, {"offline"}},
      {0x10, {.paperEmpty = false, .online = true, .error = true}, {"in error"}},
      {0x00, {.paperEmpty = false, .online = false, .error = true}, {"offline", "in error"}},
      {0x30, {.paperEmpty = true, .online = true, .error = true}, {"out of paper", "in error"}},
      {0xDF, {.paperEmpty = false, .online = true, .error = false}, {}},  // the other bits say nothing
      {0xFF, {.paperEmpty = true, .online = true, .error = false}, {"out of paper"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodePortStatus(c.byte), c.status) << fmt::format("{:#04x}", c.byte);
    EXPECT_EQ(PortStatusFaults(c.status), c.faults) << fmt::format("{:#04x}", c.byte);
  }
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
