#pragma once
// A USB receipt printer's raw queue: named after its ids, on the device URI that cupsd's `usb`
// back end gives this printer, raw, enabled, accepting and not shared. Setting it up changes
// only what is not so already, and never removes a queue.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "spooler/spooler.hpp"

namespace ombrix::spooler {

// What a USB printer says about itself.
struct PrinterIdentity {
  std::string vendorId;   // four hexadecimal digits
  std::string productId;  // four hexadecimal digits
  std::string serial;     // USB strings; empty when the printer has none
  std::string manufacturer;
  std::string product;
  std::string deviceId;  // IEEE 1284 device id ("MFG:...;MDL:...;"); empty when unknown
};

// "vvvv-pppp", the queue the service prints to.
std::string queueName(const PrinterIdentity& printer);

// Make and model the way the `usb` back end names a printer: from the 1284 device id, else from
// the USB strings; e.g. "EPSON TM-T20".
std::string makeAndModel(const PrinterIdentity& printer);

// The parts of a usb://MAKE/MODEL?serial=S&interface=N device URI, percent-decoded.
struct UsbUri {
  std::string make;
  std::string model;
  std::string serial;
};
std::optional<UsbUri> parseUsbUri(std::string_view uri);

// The URI among `devices` that is this printer: make and model match, and the serial decides
// when both sides have one (an equal serial beats a URI without one).
std::optional<std::string> pickDevice(const PrinterIdentity& printer, const std::vector<Device>& devices);

struct Outcome {
  std::string queue;
  std::string deviceUri;
  bool changed = false;  // false: the queue was right already and was left untouched
};

// Errors: cupsd not reachable, no device of this make and model in its list, cupsd refused.
Result<Outcome> setUpQueue(Spooler& spooler, const PrinterIdentity& printer, std::chrono::seconds listTimeout);

}  // namespace ombrix::spooler
