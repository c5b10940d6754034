#include "config/config.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/envfile.hpp"
#include "platform/fd.hpp"
#include "platform/log.hpp"

namespace ombrix::config {
namespace {

Error osError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path.string(), std::strerror(err)));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Status writeAll(int fd, std::string_view data, const std::filesystem::path& path) {
  if (int err = platform::writeAll(fd, data); err != 0) return fail(osError("write", path, err));
  return {};
}

constexpr std::string_view kTempSuffix = ".tmp-XXXXXX";

// A fresh owner-only file beside `target`, named so that no other writer can have it.
Result<std::pair<Fd, std::filesystem::path>> createTemp(const std::filesystem::path& target) {
  std::string pattern = target.string() + std::string(kTempSuffix);
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return fail(osError("open", std::filesystem::path(pattern), errno));
  return std::pair{Fd(fd), std::filesystem::path(name.data())};
}

void syncDirectory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// Writes `content` to a synced temporary file, then hands it to `publish` (rename or link).
template <typename Publish>
Status replaceAtomically(const std::filesystem::path& target, std::string_view content, Publish publish) {
  auto temp = createTemp(target);
  if (!temp) return fail(temp.error());
  auto& [fd, tempPath] = *temp;
  Status written = writeAll(fd.get(), content, tempPath);
  if (written && ::fsync(fd.get()) != 0) written = fail(osError("sync", tempPath, errno));
  fd.reset();
  if (!written) {
    ::unlink(tempPath.c_str());
    return written;
  }
  Status published = publish(tempPath);
  ::unlink(tempPath.c_str());  // gone already after a rename; the spare name after a link
  if (published) syncDirectory(target.parent_path());
  return published;
}

constexpr std::string_view kCreationLines =
    "OMBRIX_IDENTIFIER=\n"
    "OMBRIX_ACTIVATION_CODE=\n"
    "OMBRIX_OMBRIX_ID=0\n"
    "OMBRIX_CONNECTION_STRING=\n"
    "OMBRIX_PERIPHERALS=\n"
    "OMBRIX_TOKEN=\n";

}  // namespace

void RemoveStaleTemporaries(const std::filesystem::path& dir) {
  // Exactly the names createTemp makes: "ombrix.conf.tmp-" and six characters.
  platform::removeTemporaries(dir, std::string(kConfigFile) + std::string(kTempSuffix.substr(0, kTempSuffix.size() - 6)));
}

Status CreateConfig(const std::filesystem::path& dir) {
  RemoveStaleTemporaries(dir);
  const auto path = dir / kConfigFile;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return {};

  // The file appears complete or not at all: a power cut during the first start must not leave
  // an empty ombrix.conf that every later start would keep and fail to bind.
  Status created = replaceAtomically(path, kCreationLines, [&](const std::filesystem::path& temp) -> Status {
    if (::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST) return {};
    return fail(osError("open", path, errno));
  });
  if (created) return {};

  // No room or no hard links here: create the file directly, as the last resort.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) return {};
    Error error = osError("open", path, errno);
    log::Println(error);
    return fail(error);
  }
  if (auto w = writeAll(fd.get(), kCreationLines, path); !w) {
    (void)platform::writeAll(STDOUT_FILENO, w.error().text() + "\n");
  }
  return {};
}

Status WriteConfig(const std::string& deviceIdentifier, const std::string& activationCode,
                   const std::string& ombrixId, const std::string& connectionString,
                   const std::vector<std::string>& peripherals, const std::string& token,
                   const std::filesystem::path& dir) {
  const auto path = dir / kConfigFile;
  {
    // The file is replaced, never created here.
    Fd existing(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!existing) {
      Error error = osError("open", path, errno);
      log::Println(error);
      return fail(error);
    }
  }

  std::string joined;
  for (std::size_t i = 0; i < peripherals.size(); ++i) {
    if (i) joined += ',';
    joined += peripherals[i];
  }
  const std::pair<const char*, const std::string*> lines[] = {
      {"OMBRIX_IDENTIFIER", &deviceIdentifier}, {"OMBRIX_ACTIVATION_CODE", &activationCode},
      {"OMBRIX_OMBRIX_ID", &ombrixId},          {"OMBRIX_CONNECTION_STRING", &connectionString},
      {"OMBRIX_PERIPHERALS", &joined},          {"OMBRIX_TOKEN", &token},
  };
  std::string content;
  for (const auto& [key, value] : lines) {
    // A line break inside a value would add lines of its own to the file.
    if (value->find_first_of("\r\n") != std::string::npos) {
      Error error(fmt::format("write {}: value of {} holds a line break", path.string(), key));
      log::Println(error);
      return fail(error);
    }
    content += fmt::format("{}={}\n", key, *value);
  }
  // A file the reader refuses (a line over its limit) would stop every later start.
  if (auto readable = parseEnvFile(content); !readable) {
    Error error(fmt::format("write {}: the new content would not load: {}", path.string(), readable.error()));
    log::Println(error);
    return fail(error);
  }

  Status replaced = replaceAtomically(path, content, [&](const std::filesystem::path& temp) -> Status {
    if (::rename(temp.c_str(), path.c_str()) == 0) return {};
    return fail(osError("rename", path, errno));
  });
  if (!replaced) {
    // The old file is intact; the caller must not reload as if the new values were saved.
    log::Println(replaced.error());
    return replaced;
  }
  return {};
}

std::string GetQueue(const Config& config) { return fmt::format("{}-main", config.OmbrixId); }

}  // namespace ombrix::config
