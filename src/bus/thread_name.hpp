#pragma once
#include <string_view>

namespace ombrix::bus::detail {

// Names the calling thread `<role> <label>` for profilers and ps; when that is longer than the
// kernel's 15 characters, the label's leading "-"-separated parts go first (a queue's device id is
// the same in every thread of the process), and failing that the role alone is used.
void nameThread(std::string_view role, std::string_view label);

}  // namespace ombrix::bus::detail
