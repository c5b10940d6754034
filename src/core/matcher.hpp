#pragma once
// Which udev events discovery takes: added devices whose DEVICETYPE holds "HID" (a cash drawer) or
// "LP" (a printer reached through the spooler). The package's udev rules set exactly one of the
// two; any value that contains either passes.
#include "platform/udev.hpp"

namespace ombrix::core {

class Matcher {
 public:
  bool matches(const platform::UdevEvent& event) const;
};

Matcher getUdevMatcher();

}  // namespace ombrix::core
