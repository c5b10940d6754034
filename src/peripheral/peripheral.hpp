#pragma once
// What answers the requests of one served queue: one handler per device kind, behind one small
// interface. The box's own queue is core/device.hpp; a cash drawer is drawer.hpp, a
// receipt printer printer.hpp. Registering a peripheral with the back office is not theirs
// (backoffice/exchanges.hpp).
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "bus/reply.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/hid.hpp"
#include "platform/process.hpp"

namespace ombrix::peripheral {

enum class Kind { Device, CashDrawer, Printer };

// "the device", "a cash drawer", "a receipt printer".
std::string_view describe(Kind kind);

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Kind kind() const = 0;
  // The reply to one request; called on the queue's own thread.
  virtual bus::Reply handle(const std::string& request) const = 0;
};

// A USB peripheral of the box, as discovery found it.
struct Identity {
  std::int32_t ombrixId = 0;
  std::string vendorId;   // as udev or ombrix.conf gives it
  std::string productId;
  std::string name;       // "<manufacturer> - <product>", for the back office

  // "<ombrixId>-<vendorId>-<productId>": the request queue and the back office's identifier.
  std::string queue() const;
  // "<vendorId><productId>": how ombrix.conf remembers it.
  std::string key() const;
};

// An owned copy of one entry of hidapi's enumeration, texts in UTF-8. All zero: no device.
using HidDeviceInfo = platform::HidDeviceInfo;

// What the handlers reach the system through: the real services unless a test puts fakes in.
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

// A USB id as udev writes it: hexadecimal digits only, either case, leading zeros allowed, at most ffff.
Result<std::uint16_t> parseId(std::string_view text);

// How long a job waits for its printer's spooler queue, and how often it asks meanwhile.
inline constexpr std::chrono::seconds kQueueWait{60};
inline constexpr std::chrono::seconds kQueueAsk{1};

// The first HID interface with these ids (16-bit hexadecimal texts).
Result<HidDeviceInfo> FindDeviceInfo(const std::string& vendorId, const std::string& productId,
                                     platform::Hid& hid = platform::systemHid());

}  // namespace ombrix::peripheral
