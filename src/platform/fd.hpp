#pragma once
// Writing to a file descriptor until everything is out, and what an interrupted save leaves.
#include <filesystem>
#include <string_view>

namespace ombrix::platform {

// Writes all of `data`, retrying after interruptions and short writes. Returns 0, or the errno of
// the write that failed (what came before it stays written).
int writeAll(int fd, std::string_view data);

// Removes the temporary files an interrupted atomic save left in `dir`: regular files named
// `prefix` and six more characters (what mkstemp makes of "<prefix>XXXXXX"), each with the log line
// "Removed <name>, left by an interrupted save".
void removeTemporaries(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace ombrix::platform
