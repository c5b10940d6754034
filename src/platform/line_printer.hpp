#pragma once
// The kernel's USB printer driver (usblp): the port status a printer gives for the printer class's
// GET_PORT_STATUS request, read through the driver's node (/dev/usb/lpN) with LPGETSTATUS.
#include <cstdint>
#include <filesystem>

#include "platform/error.hpp"

namespace ombrix::platform {

// The status byte (IEEE 1284: 0x20 paper empty, 0x10 selected, 0x08 no error). The node is opened
// for reading only and closed at once: the driver lets one opener in at a time, and the spooler's
// back end may take the printer from the driver at any moment. Errors name the node and the
// system's reason ("open /dev/usb/lp0: Permission denied", "LPGETSTATUS /dev/usb/lp0: Input/output
// error" when the printer does not answer the request).
Result<std::uint8_t> ReadPortStatus(const std::filesystem::path& node);

}  // namespace ombrix::platform
