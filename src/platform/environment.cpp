#include "platform/environment.hpp"

#include <string_view>

extern char** environ;

namespace ombrix::platform {

std::vector<std::string> childEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("OMBRIX_")) continue;
    out.emplace_back(*e);
  }
  return out;
}

}  // namespace ombrix::platform
