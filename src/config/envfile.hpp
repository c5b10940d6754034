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

// Loads `files` in order into the process environment, each file whole or not at all; the first
// file that cannot be read or parsed stops the files after it. Returns how many files took effect.
std::size_t loadEnvFiles(const std::vector<std::filesystem::path>& files);

}  // namespace ombrix::config
