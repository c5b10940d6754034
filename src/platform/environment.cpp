#include "platform/environment.hpp"

#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

extern char** environ;

namespace ombrix::platform {
namespace {

std::mutex environmentLock;
// Every "NAME=value" text ever set here; nodes never move, so their texts stay where they are.
std::unordered_set<std::string> texts;
// The array environ points to once set here.
std::vector<char*> entries;

}  // namespace

void setEnvironment(const std::vector<std::pair<std::string, std::string>>& variables) {
  std::lock_guard lock(environmentLock);
  std::vector<char*> next;
  std::unordered_map<std::string_view, std::size_t> position;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // getenv(3) takes the first of two entries with one name; so does this.
    if (position.emplace(entry.substr(0, entry.find('=')), next.size()).second) next.push_back(*e);
  }
  for (const auto& [name, value] : variables) {
    std::string text;
    text.reserve(name.size() + 1 + value.size());
    text.append(name).append(1, '=').append(value);
    char* kept = const_cast<char*>(texts.insert(std::move(text)).first->c_str());
    std::string_view keptName(kept, name.size());
    if (auto [at, added] = position.emplace(keptName, next.size()); added) {
      next.push_back(kept);
    } else {
      next[at->second] = kept;
    }
  }
  next.push_back(nullptr);
  entries.swap(next);
  environ = entries.data();
}

std::vector<std::string> childEnvironment() {
  std::lock_guard lock(environmentLock);
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("OMBRIX_")) continue;
    out.emplace_back(*e);
  }
  return out;
}

}  // namespace ombrix::platform
