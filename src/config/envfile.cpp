#include "config/envfile.hpp"

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>


namespace ombrix::config {
namespace {

constexpr std::size_t kMaxLine = 64 * 1024;
// A value after expansion is bounded like a line, and all references of a file together may add
// at most this much: without both, a few lines of "A=${A}${A}" would double a value per line.
constexpr std::size_t kMaxValue = kMaxLine;
constexpr std::size_t kMaxExpansion = 1024 * 1024;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A "#" ends the line unless it stands inside a quoted part: the line is cut at every "#", and a
// segment holding exactly one double or one single quote opens or closes a quote.
std::string stripComment(std::string_view line) {
  if (line.find('#') == std::string_view::npos) return std::string(line);
  std::string kept;
  bool first = true;
  bool quoteOpen = false;
  std::size_t start = 0;
  for (;;) {
    std::size_t hash = line.find('#', start);
    std::string_view segment = line.substr(start, hash == std::string_view::npos ? std::string_view::npos : hash - start);
    auto count = [&](char q) { return std::count(segment.begin(), segment.end(), q); };
    bool toggles = count('"') == 1 || count('\'') == 1;
    bool keep = false;
    if (toggles) {
      if (quoteOpen) {
        quoteOpen = false;
        keep = true;  // the closing segment stays
      } else {
        quoteOpen = true;
      }
    }
    if (first || quoteOpen) keep = true;
    if (keep) {
      if (!first) kept += '#';
      kept += segment;
    }
    first = false;
    if (hash == std::string_view::npos) break;
    start = hash + 1;
  }
  return kept;
}

std::string parseKey(std::string_view raw) {
  std::string_view key = raw;
  while (!key.empty() && isBlank(key.front())) key.remove_prefix(1);
  if (key.starts_with("export") && key.size() > 6 && isBlank(key[6])) {
    key.remove_prefix(6);
    while (!key.empty() && isBlank(key.front())) key.remove_prefix(1);
  }
  while (!key.empty() && isBlank(key.back())) key.remove_suffix(1);
  return std::string(key);
}

// $NAME and ${NAME} take the value an earlier line of the same file gave NAME; "\$" keeps the
// dollar sign and drops the backslash. Fails past the bounds; `budget` is what references of this
// file may still add.
Result<std::string> expandReferences(std::string_view value, const EnvMap& earlier, std::size_t& budget) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    char c = value[i];
    if (c == '\\' && i + 1 < value.size() && value[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (c != '$') {
      out += c;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool braced = j < value.size() && value[j] == '{';
    if (braced) ++j;
    std::size_t nameStart = j;
    while (j < value.size() && isNameChar(value[j])) ++j;
    std::string name(value.substr(nameStart, j - nameStart));
    if (name.empty() || (braced && (j >= value.size() || value[j] != '}'))) {
      out += '$';  // not a reference: the text stays as it is
      ++i;
      continue;
    }
    if (braced) ++j;
    if (auto it = earlier.find(name); it != earlier.end()) {
      const std::size_t added = it->second.size();
      if (out.size() + added > kMaxValue || added > budget) return fail("value too long");
      budget -= added;
      out += it->second;
    }
    i = j;
  }
  if (out.size() > kMaxValue) return fail("value too long");
  return out;
}

std::string unescapeDoubleQuoted(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c != '\\' || i + 1 >= value.size()) {
      out += c;
      continue;
    }
    char next = value[i + 1];
    if (next == '$') {
      out += c;  // left for the reference pass, which drops the backslash
      continue;
    }
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    ++i;
  }
  return out;
}

Result<std::string> parseValue(std::string_view raw, const EnvMap& earlier, std::size_t& budget) {
  std::string_view value = trimSpaces(raw);
  if (value.size() < 2) return std::string(value);
  bool single = value.front() == '\'' && value.back() == '\'';
  bool dbl = value.front() == '"' && value.back() == '"';
  if (single || dbl) value = value.substr(1, value.size() - 2);
  std::string result = dbl ? unescapeDoubleQuoted(value) : std::string(value);
  if (single) return result;
  return expandReferences(result, earlier, budget);
}

}  // namespace

Result<EnvMap> parseEnvFile(std::string_view text) {
  EnvMap env;
  std::size_t budget = kMaxExpansion;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLine) return fail("token too long");

    std::string_view trimmed = trimBlanks(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;

    std::string cleaned = stripComment(line);
    std::size_t eq = cleaned.find('=');
    std::size_t colon = cleaned.find(':');
    std::size_t sep = eq;
    if (colon != std::string::npos && (eq == std::string::npos || colon < eq)) sep = colon;
    if (sep == std::string::npos) return fail("Can't separate key from value");

    std::string key = parseKey(std::string_view(cleaned).substr(0, sep));
    auto value = parseValue(std::string_view(cleaned).substr(sep + 1), env, budget);
    if (!value) return fail(value.error());
    env[key] = std::move(*value);
  }
  return env;
}

Result<EnvMap> readEnvFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(fmt::format("read {}: input/output error", path.string()));
  return parseEnvFile(text.str());
}

}  // namespace ombrix::config
