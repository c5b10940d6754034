#pragma once
// Writing to a file descriptor until everything is out.
#include <string_view>

namespace ombrix::platform {

// Writes all of `data`, retrying after interruptions and short writes. Returns 0, or the errno of
// the write that failed (what came before it stays written).
int writeAll(int fd, std::string_view data);

}  // namespace ombrix::platform
