// ombrix-hid-kind: run by the package's udev rules (IMPORT{program}) for a USB HID device, since
// udev's own matching cannot read a binary report descriptor. Prints for udev:
//   OMBRIX_HID_USAGE_PAGES  the top-level collections' usage pages, e.g. "ff00" or "0001,000c"
//   OMBRIX_CASH_DRAWER      1 for a cash drawer, else 0; left out for a USB device none of whose
//                           descriptors says "drawer" while one of its HID interfaces has none to
//                           read (its driver is not bound: not yet after a plug-in, or detached
//                           by hidapi for a request), so that the rules keep the earlier verdict
//
//   ombrix-hid-kind [--ids FILE] SYSFS_DIR VENDOR_ID PRODUCT_ID
//
// SYSFS_DIR is a HID device (its report_descriptor) or a USB device (the report descriptors of
// its interfaces' HID devices: a cash drawer when one of them is). FILE (default
// /etc/ombrix/cash-drawers) lists the site's own verdicts by ids and overrides the descriptors.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/hid_kind.hpp"

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The HID devices' report descriptors at or below `dir`: its own, or its interfaces' HID devices'.
struct Descriptors {
  std::vector<fs::path> found;
  bool unread = false;  // a HID interface (class 03) without a HID device below it
};

Descriptors descriptorsOf(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir / "report_descriptor", ec)) return {{dir / "report_descriptor"}, false};
  Descriptors d;
  for (const auto& interface : fs::directory_iterator(dir, ec)) {
    if (!interface.is_directory(ec) || interface.is_symlink(ec)) continue;
    bool found = false;
    for (const auto& hid : fs::directory_iterator(interface.path(), ec)) {
      if (!hid.is_symlink(ec) && fs::exists(hid.path() / "report_descriptor", ec)) {
        d.found.push_back(hid.path() / "report_descriptor");
        found = true;
      }
    }
    if (!found && readAll(interface.path() / "bInterfaceClass").starts_with("03")) d.unread = true;
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  fs::path ids = "/etc/ombrix/cash-drawers";
  if (args.size() >= 2 && args[0] == "--ids") {
    ids = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 3) {
    std::fputs("usage: ombrix-hid-kind [--ids FILE] SYSFS_DIR VENDOR_ID PRODUCT_ID\n", stderr);
    return 2;
  }

  std::string pages;
  bool drawer = false;
  const Descriptors descriptors = descriptorsOf(args[0]);
  for (const auto& path : descriptors.found) {
    std::string bytes = readAll(path);
    auto topLevel = ombrix::tools::topLevelUsagePages(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!topLevel || topLevel->empty()) continue;
    bool vendorDefined = true;
    for (auto page : *topLevel) {
      pages += fmt::format("{}{:04x}", pages.empty() ? "" : ",", page);
      vendorDefined = vendorDefined && ombrix::tools::isVendorDefined(page);
    }
    drawer = drawer || vendorDefined;
  }
  bool known = drawer || !descriptors.unread;
  if (auto verdict = ombrix::tools::siteVerdict(readAll(ids), args[1], args[2])) {
    drawer = *verdict;
    known = true;
  }
  // udev takes no empty value.
  if (!pages.empty()) fmt::print("OMBRIX_HID_USAGE_PAGES={}\n", pages);
  if (known) fmt::print("OMBRIX_CASH_DRAWER={}\n", drawer ? 1 : 0);
  return 0;
}
