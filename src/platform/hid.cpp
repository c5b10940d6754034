/*
 * Wraps hidapi behind the Hid and HidDevice interfaces, turning its C structures and return codes
 * into owned values and Results. An entry from enumerate carries the path that open needs, and the
 * device that open returns owns its handle until it is destroyed. Device texts pass through
 * wideToUtf8 on the way, so callers get no wide strings.
 */
#include "platform/hid.hpp"

#include <mutex>

#include <hidapi.h>

namespace ombrix::platform {
namespace {

constexpr const char* kOpenFailed = "hidapi: failed to open device";
// The libusb back end keeps no error text.
constexpr const char* kUnknownFailure = "hidapi: unknown failure";

// A function-local static is built on first use, so the lock is ready even for a caller running
// during static initialisation.
std::mutex& hidLock() {
  static std::mutex m;
  return m;
}

// A null text becomes an empty string, since building a wstring_view from null is undefined.
std::string copyText(const wchar_t* text) { return text ? wideToUtf8(text) : std::string(); }

HidDeviceInfo copyInfo(const hid_device_info& d) {
  HidDeviceInfo info;
  info.path = d.path ? d.path : "";
  info.vendor_id = d.vendor_id;
  info.product_id = d.product_id;
  info.serial_number = copyText(d.serial_number);
  info.release_number = d.release_number;
  info.manufacturer_string = copyText(d.manufacturer_string);
  info.product_string = copyText(d.product_string);
  info.usage_page = d.usage_page;
  info.usage = d.usage;
  info.interface_number = d.interface_number;
  return info;
}

class SystemHidDevice final : public HidDevice {
 public:
  explicit SystemHidDevice(hid_device* handle) : handle_(handle) {}
  ~SystemHidDevice() override { hid_close(handle_); }
  // A copy would close the same handle twice.
  SystemHidDevice(const SystemHidDevice&) = delete;
  SystemHidDevice& operator=(const SystemHidDevice&) = delete;

  Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    int n = hid_write(handle_, bytes.data(), bytes.size());
    if (n < 0) return fail(kUnknownFailure);
    return static_cast<std::size_t>(n);
  }

  Result<std::size_t> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
    // hidapi takes -1 as no limit, so a timeout of -1 ms blocks until a report arrives.
    int n = hid_read_timeout(handle_, buffer.data(), buffer.size(), static_cast<int>(timeout.count()));
    if (n < 0) return fail(kUnknownFailure);
    return static_cast<std::size_t>(n);
  }

 private:
  hid_device* handle_;
};

class SystemHid final : public Hid {
 public:
  std::vector<HidDeviceInfo> enumerate(std::uint16_t vendorId, std::uint16_t productId) override {
    std::lock_guard lock(hidLock());
    std::vector<HidDeviceInfo> devices;
    hid_device_info* list = hid_enumerate(vendorId, productId);
    // Entries are copied before the list is freed, because their strings belong to the list.
    for (hid_device_info* d = list; d != nullptr; d = d->next) devices.push_back(copyInfo(*d));
    hid_free_enumeration(list);
    return devices;
  }

  Result<std::unique_ptr<HidDevice>> open(const HidDeviceInfo& info) override {
    std::lock_guard lock(hidLock());
    hid_device* handle = hid_open_path(info.path.c_str());
    if (handle == nullptr) return fail(kOpenFailed);
    return std::make_unique<SystemHidDevice>(handle);
  }
};

// Expects a scalar value, which wideToUtf8 checks first. U+20AC takes the three-byte branch:
// 0xE0|0x02, 0x80|0x02 and 0x80|0x2C give E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
  auto put = [&](unsigned v) { out += static_cast<char>(v); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string wideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t w : text) {
    // wchar_t is 32 bits wide, signed on x86-64 and unsigned on arm64; a negative value becomes
    // more than 0x10FFFF here and is refused with the other non-scalar values.
    auto c = static_cast<char32_t>(w);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
    appendUtf8(out, c);
  }
  return out;
}

Hid& systemHid() {
  static SystemHid hid;
  return hid;
}

}  // namespace ombrix::platform
