// ombrix-hid-kind: run by the package's udev rules (IMPORT{program}) for a USB HID device, since
// udev's own matching cannot read a binary report descriptor. Prints for udev:
//   OMBRIX_HID_USAGE_PAGES  the top-level collections' usage pages, e.g. "ff00" or "0001,000c"
//   OMBRIX_CASH_DRAWER      1 for a cash drawer, else 0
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
std::vector<fs::path> descriptorsOf(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir / "report_descriptor", ec)) return {dir / "report_descriptor"};
  std::vector<fs::path> found;
  for (const auto& interface : fs::directory_iterator(dir, ec)) {
    if (!interface.is_directory(ec) || interface.is_symlink(ec)) continue;
    for (const auto& hid : fs::directory_iterator(interface.path(), ec))
      if (!hid.is_symlink(ec) && fs::exists(hid.path() / "report_descriptor", ec))
        found.push_back(hid.path() / "report_descriptor");
  }
  return found;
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
  for (const auto& path : descriptorsOf(args[0])) {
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
  if (auto verdict = ombrix::tools::siteVerdict(readAll(ids), args[1], args[2])) drawer = *verdict;
  // udev takes no empty value.
  if (!pages.empty()) fmt::print("OMBRIX_HID_USAGE_PAGES={}\n", pages);
  fmt::print("OMBRIX_CASH_DRAWER={}\n", drawer ? 1 : 0);
  return 0;
}
