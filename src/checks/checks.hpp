#pragma once
// The checks ombrix-doctor and the service's "health" answer have in common, each in one place:
// a printer's spooler queue and its port status, a cash drawer's USB device node, whether the clock
// is synchronised.
// They read only, and need neither the network nor root.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// A printer's port status, as the printer answers the printer class's GET_PORT_STATUS.
struct PortStatus {
  bool paperEmpty = false;
  bool online = false;  // selected
  bool error = false;

  bool operator==(const PortStatus&) const = default;
};

// The status byte in those terms (IEEE 1284's bits: 0x20 paper empty, 0x10 selected, 0x08 set
// when there is no error); the other bits mean nothing to a receipt printer.
PortStatus DecodePortStatus(std::uint8_t byte);
// What keeps the printer from printing, in words: "out of paper", "offline", "in error". Empty
// when nothing does.
std::vector<std::string> PortStatusFaults(const PortStatus& status);

// What reading a printer's port status now found.
struct PortReading {
  enum class Outcome {
    Read,    // `status` holds the printer's answer
    Absent,  // no USB device with these ids is plugged in
    Held,    // plugged in, without a printer driver's node: the spooler's back end holds the
             // printer for a job (it takes it from the driver), or the driver is not loaded
    Failed,  // the node could not be opened, or the printer did not answer
  } outcome = Outcome::Absent;
  PortStatus status;
  std::string reason;  // Held, Failed: why there is no status, in words
};

// The status byte of a printer driver's node (platform::ReadPortStatus, unless a test reads).
using PortStatusReader = std::function<Result<std::uint8_t>(const std::filesystem::path& node)>;

// The printer driver's node (/dev/usb/lpN) of the first USB device with these ids below
// `sysRoot`, found afresh every time: the driver gives the printer another number when it comes
// back after a job. None inside when the device has no such node; an error when sysfs cannot be read.
struct PrinterNode {
  bool present = false;  // a USB device with these ids is plugged in
  std::optional<std::filesystem::path> node;
};
Result<PrinterNode> PrinterNodeOfIds(const std::string& vendorId, const std::string& productId,
                                     const std::filesystem::path& sysRoot = "/sys",
                                     const std::filesystem::path& devRoot = "/dev");
// The port status of the printer with these ids, through its node.
PortReading ReadPrinterPort(const std::string& vendorId, const std::string& productId, const PortStatusReader& read,
                            const std::filesystem::path& sysRoot = "/sys", const std::filesystem::path& devRoot = "/dev");

}  // namespace ombrix::checks
