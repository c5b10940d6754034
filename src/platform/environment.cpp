#include "platform/environment.hpp"

#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

extern char** environ;

namespace ombrix::platform {
namespace {

std::mutex environmentLock;
// Neither the texts nor the arrays environ points to are ever freed: other threads may be reading
// an earlier array (getenv holds no lock), and libraries read the environment from their own exit
// handlers, after every destructor of ours has run. Arrays are made only when a value changes.
// Every "NAME=value" text ever set here; nodes never move, so their texts stay where they are.
auto& texts = *new std::unordered_set<std::string>;
// Every array environ has pointed to since; a deque's elements stay where they are.
auto& arrays = *new std::deque<std::vector<char*>>;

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
  bool changed = false;
  for (const auto& [name, value] : variables) {
    std::string text;
    text.reserve(name.size() + 1 + value.size());
    text.append(name).append(1, '=').append(value);
    if (auto at = position.find(std::string_view(name)); at != position.end() && next[at->second] == text)
      continue;
    char* kept = const_cast<char*>(texts.insert(std::move(text)).first->c_str());
    std::string_view keptName(kept, name.size());
    if (auto [at, added] = position.emplace(keptName, next.size()); added) {
      next.push_back(kept);
    } else {
      next[at->second] = kept;
    }
    changed = true;
  }
  // Reloading the same files (every poll while the box waits for its store) makes no array.
  if (!changed) return;
  next.push_back(nullptr);
  environ = arrays.emplace_back(std::move(next)).data();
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
