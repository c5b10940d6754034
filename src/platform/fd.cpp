/*
 * Two independent helpers over POSIX calls: one loops over write, the other sweeps a directory for
 * stale files.
 */
#include "platform/fd.hpp"

#include <cerrno>
#include <string>

#include <unistd.h>

#include "platform/log.hpp"

namespace ombrix::platform {

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A zero return sets no errno, so a fixed error keeps the loop from spinning.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void removeTemporaries(const std::filesystem::path& dir, std::string_view prefix) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // With the prefix "state." (6) only names of 12 characters pass, so "state.json" (10) is kept.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    std::error_code kind;
    if (it->is_symlink(kind) || !it->is_regular_file(kind)) continue;
    if (::unlink(it->path().c_str()) == 0) log::Printf("Removed {}, left by an interrupted save", name);
  }
}

}  // namespace ombrix::platform
