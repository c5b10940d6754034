#include "platform/fd.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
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

Error fileError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path.string(), std::strerror(err)));
}

Status writeAndSync(int fd, std::string_view data, const std::filesystem::path& path) {
  if (int err = writeAll(fd, data); err != 0) return fail(fileError("write", path, err));
  if (::fdatasync(fd) != 0) return fail(fileError("sync", path, errno));
  return {};
}

std::string temporaryPrefix(const std::filesystem::path& file) { return file.filename().string() + ".tmp-"; }

Status saveFile(const std::filesystem::path& path, std::string_view content, Publish publish) {
  std::string name = path.string() + ".tmp-XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return fail(fileError("open", name, errno));
  Status written = writeAndSync(fd, content, name);
  ::close(fd);
  if (written) {
    if (publish == Publish::Replace) {
      if (::rename(name.c_str(), path.c_str()) != 0) written = fail(fileError("rename", path, errno));
    } else if (::link(name.c_str(), path.c_str()) != 0 && errno != EEXIST) {
      written = fail(fileError("open", path, errno));
    }
  }
  ::unlink(name.c_str());  // gone already after a rename; the spare name after a link
  if (!written) return written;
  // Until the directory is synced the new name may not survive a power cut.
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return fail(fileError("open", dir, errno));
  int synced = ::fsync(dirFd);
  int err = errno;
  ::close(dirFd);
  if (synced != 0) return fail(fileError("sync", dir, err));
  return {};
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
