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

constexpr std::string_view kCreationLines =
    "OMBRIX_IDENTIFIER=\n"
    "OMBRIX_ACTIVATION_CODE=\n"
    "OMBRIX_OMBRIX_ID=0\n"
    "OMBRIX_CONNECTION_STRING=\n"
    "OMBRIX_PERIPHERALS=\n"
    "OMBRIX_TOKEN=\n";

}  // namespace

void RemoveStaleTemporaries(const std::filesystem::path& dir) {
  platform::removeTemporaries(dir, platform::temporaryPrefix(kConfigFile));
}

Status CreateConfig(const std::filesystem::path& dir) {
  RemoveStaleTemporaries(dir);
  const auto path = dir / kConfigFile;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return {};

  // The file appears complete or not at all: a power cut during the first start must not leave
  // an empty ombrix.conf that every later start would keep and fail to bind.
  if (platform::saveFile(path, kCreationLines, platform::Publish::CreateOnly)) return {};

  // No room or no hard links here: create the file directly, as the last resort.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    Error error = platform::fileError("open", path, errno);
    log::Println(error);
    return fail(error);
  }
  if (int err = platform::writeAll(fd, kCreationLines); err != 0)
    (void)platform::writeAll(STDOUT_FILENO, platform::fileError("write", path, err).text() + "\n");
  ::close(fd);
  return {};
}

Status WriteConfig(const Config& config, const std::filesystem::path& dir) {
  const auto path = dir / kConfigFile;
  {
    // The file is replaced, never created here.
    int existing = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (existing < 0) {
      Error error = platform::fileError("open", path, errno);
      log::Println(error);
      return fail(error);
    }
    ::close(existing);
  }

  std::string joined;
  for (std::size_t i = 0; i < config.Peripherals.size(); ++i) {
    if (i) joined += ',';
    joined += config.Peripherals[i];
  }
  const std::string ombrixId = std::to_string(config.OmbrixId);
  const std::pair<const char*, const std::string*> lines[] = {
      {"OMBRIX_IDENTIFIER", &config.Identifier}, {"OMBRIX_ACTIVATION_CODE", &config.ActivationCode},
      {"OMBRIX_OMBRIX_ID", &ombrixId},           {"OMBRIX_CONNECTION_STRING", &config.ConnectionString},
      {"OMBRIX_PERIPHERALS", &joined},           {"OMBRIX_TOKEN", &config.Token},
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

  Status replaced = platform::saveFile(path, content);
  if (!replaced) {
    // The old file is intact; the caller must not reload as if the new values were saved.
    log::Println(replaced.error());
    return replaced;
  }
  return {};
}

EnvLookup layeredLookup(const std::vector<std::filesystem::path>& files, EnvLookup below) {
  EnvMap merged;
  for (const auto& file : files) {
    auto env = readEnvFile(file);
    if (!env) break;
    for (auto& [key, value] : *env) merged.insert_or_assign(key, std::move(value));
  }
  return [merged = std::move(merged), below = std::move(below)](const std::string& key) -> std::optional<std::string> {
    if (auto it = merged.find(key); it != merged.end()) return it->second;
    return below ? below(key) : std::nullopt;
  };
}

EnvLookup settingsIn(const std::filesystem::path& dir) { return layeredLookup({dir / kEnvFile, dir / kConfigFile}); }

Status LoadConfig(Config& config, const std::filesystem::path& dir) { return Bind(config, settingsIn(dir)); }

std::string GetQueue(const Config& config) { return fmt::format("{}-main", config.OmbrixId); }

}  // namespace ombrix::config
