#pragma once
// ombrix-printer-queue: what a USB printer says about itself in sysfs, read for setting up its
// spooler queue.
#include <filesystem>
#include <string_view>

#include "platform/error.hpp"
#include "spooler/queue_setup.hpp"

namespace ombrix::tools {

// The sysfs directory of a USB device given by its kernel name ("1-4.1"): below
// `root`/bus/usb/devices. Anything else (a path, "..") is refused: the name comes from udev.
Result<std::filesystem::path> usbDeviceDir(std::string_view kernelName,
                                           const std::filesystem::path& root = "/sys");

// The ids and strings of the USB device in `dir`, and the IEEE 1284 device id that the printer
// driver shows on its printer-class interface (class 07, subclass 01), when it is bound.
Result<spooler::PrinterIdentity> readUsbPrinter(const std::filesystem::path& dir);

}  // namespace ombrix::tools
