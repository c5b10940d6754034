#pragma once
// One point-of-sale device attached over USB: a HID cash drawer or a receipt printer reached
// through the print spooler. Set up once by discovery, then only read.
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/hid.hpp"
#include "platform/process.hpp"

namespace ombrix::backoffice { struct OmbrixPeripheralResponse; }

namespace ombrix::peripheral {

// An owned copy of one entry of hidapi's enumeration, texts in UTF-8. All zero: no device.
using HidDeviceInfo = platform::HidDeviceInfo;

// A request handler's answer: the reply text, and the error that only reaches the log.
struct Reply {
  std::string text;
  std::optional<Error> error;
};

// What a record's operations reach the system through: the real services unless a test puts
// fakes in.
struct Seams {
  platform::Hid* hid = &platform::systemHid();
  platform::ProcessRunner* processes = &platform::systemProcessRunner();
  platform::Clock* clock = &platform::systemClock();
  // Where print jobs' files are made.
  std::filesystem::path printDir = "/tmp";
  // Whether a job for the printer with these ids waits: it is plugged in and its spooler queue
  // does not take jobs yet (the unit udev starts for it is setting the queue up). Unset, or false:
  // the job goes to lpr at once, which says why when it cannot print.
  std::function<bool(const std::string& vendorId, const std::string& productId)> queueAwaited = nullptr;
};

// How long a job waits for its printer's spooler queue, and how often it asks meanwhile.
inline constexpr std::chrono::seconds kQueueWait{60};
inline constexpr std::chrono::seconds kQueueAsk{1};

// The first HID interface with these ids (16-bit hexadecimal texts).
Result<HidDeviceInfo> FindDeviceInfo(const std::string& vendorId, const std::string& productId,
                                     platform::Hid& hid = platform::systemHid());

// Deletes a print job's file; a failure is logged, not returned.
void removeFile(const std::filesystem::path& fileName);

class Peripheral {
 public:
  HidDeviceInfo Device;
  std::int32_t OmbrixId = 0;
  std::string VendorId;
  std::string ProductId;
  std::string TypeIndicator;
  std::string Name;
  std::string DevName;
  bool CanPrint = false;
  bool IsCashDrawer = false;
  // Not part of the record proper: how its operations reach the system.
  Seams seams;

  // Set-up as a cash drawer; fails (record untouched) on bad ids or when no HID device is listed.
  Result<bool> SetDeviceHID(std::int32_t ombrixId, const std::string& vendorId, const std::string& productId,
                            const std::string& name, const std::string& devName);
  // Set-up as a receipt printer; checks nothing.
  void SetDeviceLP(std::int32_t ombrixId, const std::string& vendorId, const std::string& productId,
                   const std::string& name);

  // The request handler: "open" and "status" for a cash drawer, raw print data for a printer.
  Reply Action(const std::string& request) const;

  // Cash drawer. Each request looks the drawer up afresh, opens it and closes it again.
  Reply CashDrawerOpen(const std::string& request) const;
  Reply CashDrawerStatus(const std::string& request) const;

  // Receipt printer: each call is one spooler job on the queue "<VendorId>-<ProductId>".
  // "OK" when the spooler took the job, "ERROR" when it did not. A queue not there yet (the unit
  // that sets it up runs some seconds after the printer's "add") is waited for, up to kQueueWait.
  Reply Print(const std::string& payload) const;
  // ESC/POS commands, a job each, and a line (two jobs): the first job's failure, else "OK".
  Reply InitPrint() const;
  Reply Feed(int lines) const;
  Reply SetFontSize(int size) const;
  Reply CutPaper() const;
  Reply Println(const std::string& payload) const;
  // The activation receipt: ten jobs, in order. A job the spooler does not take is logged.
  void PrintActivationCode(const std::string& code) const;

  // "<OmbrixId>-<VendorId>-<ProductId>": the request queue and the back office's identifier.
  std::string GetQueue() const;

  // Registers the peripheral with the back office under the configuration's device (registration.cpp):
  // the answer or the failure; without a device identifier, the end of the process (logged).
  OrExit<Result<backoffice::OmbrixPeripheralResponse>> RegisterDevice(config::Config config) const;
};

}  // namespace ombrix::peripheral
