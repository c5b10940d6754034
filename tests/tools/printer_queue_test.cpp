// ombrix-printer-queue's input: the USB device's name from udev, and what sysfs says about it.
#include "tools/printer_queue.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ombrix::tools {
namespace {

using ombrix::testing::TempDir;

TEST(UsbDeviceDir, TakesOnlyAUsbDevicesKernelName) {
  EXPECT_EQ(usbDeviceDir("1-4.1", "/s").value(), "/s/bus/usb/devices/1-4.1");
  EXPECT_EQ(usbDeviceDir("3-10", "/s").value(), "/s/bus/usb/devices/3-10");
  for (const char* bad : {"", "..", "1-4/../../..", "/sys/devices/x", "1-4.1:1.0", "usb1", "1-4.", "1-4\n"})
    EXPECT_FALSE(usbDeviceDir(bad, "/s")) << bad;
}

TEST(ReadUsbPrinter, ReadsIdsStringsAndThePrinterInterfacesDeviceId) {
  TempDir sys;
  const auto dev = sys / "1-4.1";
  std::filesystem::create_directories(dev / "1-4.1:1.0");
  std::filesystem::create_directories(dev / "1-4.1:1.1");
  sys.write("1-4.1/idVendor", "04B8\n");
  sys.write("1-4.1/idProduct", "0202\n");
  sys.write("1-4.1/serial", "A1B2\n");
  sys.write("1-4.1/manufacturer", "Seiko Epson Corp.\n");
  // A scanner interface with an id of its own, and the printer's; neither has a line feed.
  sys.write("1-4.1/1-4.1:1.0/bInterfaceClass", "ff\n");
  sys.write("1-4.1/1-4.1:1.0/bInterfaceSubClass", "01\n");
  sys.write("1-4.1/1-4.1:1.0/ieee1284_id", "MFG:Other;MDL:Scanner;");
  sys.write("1-4.1/1-4.1:1.1/bInterfaceClass", "07\n");
  sys.write("1-4.1/1-4.1:1.1/bInterfaceSubClass", "01\n");
  sys.write("1-4.1/1-4.1:1.1/ieee1284_id", "MFG:EPSON;MDL:TM-T20;");
  auto printer = readUsbPrinter(dev);
  ASSERT_TRUE(printer) << printer.error().text();
  EXPECT_EQ(printer->vendorId, "04B8");
  EXPECT_EQ(printer->productId, "0202");
  EXPECT_EQ(printer->serial, "A1B2");
  EXPECT_EQ(printer->manufacturer, "Seiko Epson Corp.");
  EXPECT_EQ(printer->product, "");
  EXPECT_EQ(printer->deviceId, "MFG:EPSON;MDL:TM-T20;");

  EXPECT_FALSE(readUsbPrinter(sys / "1-9"));  // gone
}

}  // namespace
}  // namespace ombrix::tools
