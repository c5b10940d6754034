#pragma once
// The checks ombrix-doctor and the service's "health" answer have in common, each in one place:
// a printer's spooler queue, a cash drawer's USB device node, whether the clock is synchronised.
// They read only, and need neither the network nor root.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/udev.hpp"

namespace ombrix::checks {

// A spooler queue as the spooler reports it.
struct SpoolerQueue {
  bool enabled = false;    // not stopped
  bool accepting = false;  // takes new jobs
  bool raw = false;        // no driver: the bytes go to the printer as they are
  std::string deviceUri;
  int jobs = 0;            // jobs waiting or printing
};

// The queue named `name` of the spooler lpr prints to; none when it has no such queue. An error
// means the spooler could not be asked, or gave no answer within `limit`.
Result<std::optional<SpoolerQueue>> LookUpSpoolerQueue(const std::string& name, std::chrono::milliseconds limit);

// What keeps a printer's jobs from reaching it unchanged through `queue`, in words: "stopped",
// "rejecting jobs", "not raw (it has a driver)". Empty when nothing does.
std::vector<std::string> SpoolerQueueFaults(const SpoolerQueue& queue);

// Whether the kernel takes the system clock for synchronised. Where a system call filter refuses
// even reading the kernel's clock state (the service's unit protects the clock), what
// systemd-timesyncd says (TimesyncSynchronised).
Result<bool> ClockSynchronised();
// systemd-timesyncd's word, from its state directory: the flag file it makes once it has
// synchronised the clock; an error when it keeps no state there (it does not run).
Result<bool> TimesyncSynchronised(const std::filesystem::path& dir = "/run/systemd/timesync");

// The USB device node (/dev/bus/usb/BBB/DDD) of a cash drawer, through which hidapi opens it:
// from its raw HID node's place in sysfs below `sysRoot` (hidraw -> HID device -> USB interface
// -> USB device, which holds busnum and devnum).
Result<std::filesystem::path> UsbNodeOf(const platform::UdevEvent& hidraw,
                                        const std::filesystem::path& sysRoot = "/sys");
// The same for the first USB device with these ids (hexadecimal, either case) on the bus; none
// when no such device is plugged in.
Result<std::optional<std::filesystem::path>> UsbNodeOfIds(const std::string& vendorId, const std::string& productId,
                                                          const std::filesystem::path& sysRoot = "/sys");

}  // namespace ombrix::checks
