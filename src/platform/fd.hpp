#pragma once
// Writing to a file descriptor until everything is out, and saving a file so that a crash or a
// power cut leaves either the old file or the new one, never a part.
#include <filesystem>
#include <string_view>

#include "platform/error.hpp"

namespace ombrix::platform {

// Writes all of `data`, retrying after interruptions and short writes. Returns 0, or the errno of
// the write that failed (what came before it stays written).
int writeAll(int fd, std::string_view data);

// "<op> <path>: <errno's text>", the words of every file operation's failure.
Error fileError(std::string_view op, const std::filesystem::path& path, int err);

// Writes all of `data` to `fd` (the file `path`) and syncs it.
Status writeAndSync(int fd, std::string_view data, const std::filesystem::path& path);

// How a saved file takes its place.
enum class Publish {
  Replace,     // over the old file, if there is one
  CreateOnly,  // only where there is none: an existing file is kept, and that is a success
};

// Saves `content` as `path`: written to an owner-only temporary file "<path>.tmp-XXXXXX" beside it,
// synced, moved into place (renamed, or linked for CreateOnly), and the directory synced. On a
// failure the temporary file is gone and `path` is as it was.
Status saveFile(const std::filesystem::path& path, std::string_view content, Publish publish = Publish::Replace);

// The prefix of saveFile's temporary files for `file`: "<name>.tmp-".
std::string temporaryPrefix(const std::filesystem::path& file);

// Removes the temporary files an interrupted save left in `dir`: regular files named
// `prefix` and six more characters (what mkstemp makes of "<prefix>XXXXXX"), each with the log line
// "Removed <name>, left by an interrupted save".
void removeTemporaries(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace ombrix::platform
