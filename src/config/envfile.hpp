#pragma once
// The env-file grammar: KEY=value lines with comments, quotes, escapes and references to keys of
// earlier lines of the same file.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace ombrix::config {

using EnvMap = std::map<std::string, std::string>;

// Parses a whole file's text. A failure takes the whole file.
Result<EnvMap> parseEnvFile(std::string_view text);

// Reads and parses `path`.
Result<EnvMap> readEnvFile(const std::filesystem::path& path);

}  // namespace ombrix::config
