/*
 * Judges an event by its action and DEVICETYPE alone, with a case-sensitive substring search; an
 * event without that property is refused.
 */
#include "core/matcher.hpp"

namespace ombrix::core {

bool Matcher::matches(const platform::UdevEvent& event) const {
  if (event.action != "add") return false;
  const auto type = event.properties.find("DEVICETYPE");
  if (type == event.properties.end()) return false;
  return type->second.find("HID") != std::string::npos || type->second.find("LP") != std::string::npos;
}

Matcher getUdevMatcher() { return Matcher(); }

}  // namespace ombrix::core
