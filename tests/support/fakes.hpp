#pragma once
// Fakes for the seams of the peripherals: a scripted HID bus and a stopped clock.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/clock.hpp"
#include "platform/hid.hpp"
#include "platform/log.hpp"
#include "support/captured_log.hpp"

namespace ombrix::testing {

// One HID bus with its devices. The opened device plays back `reads` in order: a report's bytes,
// an error, or silence (nothing within the time limit); once they run out it stays silent.
class FakeHid final : public platform::Hid {
 public:
  struct Silence {};
  using Read = std::variant<std::vector<std::uint8_t>, Error, Silence>;

  std::vector<platform::HidDeviceInfo> devices;
  std::optional<Error> openError;
  std::optional<Error> writeError;
  std::deque<Read> reads;

  // What happened.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> enumerations;
  std::vector<std::string> opened;
  std::vector<std::vector<std::uint8_t>> written;
  std::vector<std::chrono::milliseconds> readLimits;
  int closed = 0;

  std::vector<platform::HidDeviceInfo> enumerate(std::uint16_t vendorId, std::uint16_t productId) override {
    enumerations.emplace_back(vendorId, productId);
    std::vector<platform::HidDeviceInfo> found;
    for (const auto& d : devices) {
      if ((vendorId == 0 || d.vendor_id == vendorId) && (productId == 0 || d.product_id == productId))
        found.push_back(d);
    }
    return found;
  }

  Result<std::unique_ptr<platform::HidDevice>> open(const platform::HidDeviceInfo& info) override {
    opened.push_back(info.path);
    if (openError) return fail(*openError);
    return std::make_unique<Device>(*this);
  }

  // Whether any device was touched beyond enumeration.
  bool untouched() const { return opened.empty() && written.empty() && readLimits.empty(); }

 private:
  class Device final : public platform::HidDevice {
   public:
    explicit Device(FakeHid& bus) : bus_(bus) {}
    ~Device() override { ++bus_.closed; }

    Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
      bus_.written.emplace_back(bytes.begin(), bytes.end());
      if (bus_.writeError) return fail(*bus_.writeError);
      return bytes.size();
    }

    Result<std::size_t> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
      bus_.readLimits.push_back(timeout);
      if (bus_.reads.empty()) return 0;
      Read next = std::move(bus_.reads.front());
      bus_.reads.pop_front();
      if (auto* error = std::get_if<Error>(&next)) return fail(*error);
      auto* report = std::get_if<std::vector<std::uint8_t>>(&next);
      if (report == nullptr) return 0;
      std::size_t n = std::min(buffer.size(), report->size());
      std::copy_n(report->begin(), n, buffer.begin());
      return n;
    }

   private:
    FakeHid& bus_;
  };
};

inline platform::HidDeviceInfo hidDevice(std::string path, std::uint16_t vendor, std::uint16_t product,
                                         std::string productString = "") {
  platform::HidDeviceInfo d;
  d.path = std::move(path);
  d.vendor_id = vendor;
  d.product_id = product;
  d.product_string = std::move(productString);
  return d;
}

// A clock that stands still, so that every job falls in the same millisecond.
class StoppedClock final : public platform::Clock {
 public:
  explicit StoppedClock(std::chrono::milliseconds sinceEpoch) : now_(sinceEpoch) {}
  std::chrono::system_clock::time_point now() override { return now_; }
  void sleepFor(std::chrono::milliseconds) override {}

 private:
  const std::chrono::system_clock::time_point now_;
};

}  // namespace ombrix::testing
