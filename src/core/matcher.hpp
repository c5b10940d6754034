#pragma once
// Which udev events discovery takes: rules on the action and on properties, each pattern a
// regular expression searched anywhere in the text.
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/udev.hpp"

namespace ombrix::core {

class Matcher {
 public:
  struct Rule {
    std::regex action;
    std::vector<std::pair<std::string, std::regex>> env;  // every property must be present and match
  };
  explicit Matcher(std::vector<Rule> rules) : rules_(std::move(rules)) {}
  // True when some rule matches the event.
  bool matches(const platform::UdevEvent& event) const;

 private:
  std::vector<Rule> rules_;
};

// Decodes the rules from their JSON text: {"rules":[{"action":"...","env":{"NAME":"..."}}]}.
Result<Matcher> decodeMatcher(const std::string& json);

// The rules of discovery: added devices whose DEVICETYPE holds "HID" or "LP".
Result<Matcher> getUdevMatcher();

}  // namespace ombrix::core
