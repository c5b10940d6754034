/*
 * Replaces and looks up header fields by name, with sameName as the one rule for both, so
 * "content-type" matches "Content-Type".
 */
#include "backoffice/http.hpp"

#include <algorithm>
#include <cctype>

namespace ombrix::backoffice {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // tolower is undefined for negative values, hence the casts.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

void Headers::Set(std::string name, std::string value) {
  std::erase_if(fields_, [&](const auto& field) { return sameName(field.first, name); });
  // The replacement goes to the end of the order.
  Add(std::move(name), std::move(value));
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (sameName(n, name)) return v;
  }
  return std::nullopt;
}

}  // namespace ombrix::backoffice
