#pragma once
// The process environment, changed in one step and read for child processes under the same lock,
// so that a program started on one thread never sees another thread's change half made.
#include <string>
#include <utility>
#include <vector>

namespace ombrix::platform {

// Sets each variable (a later entry of the same name wins), in time linear in the variables'
// total size; setenv(3) one by one is quadratic in their number. Names must be valid (non-empty,
// no "="). The texts stay allocated for the life of the process, as setenv(3)'s do, so that a
// value getenv(3) returned earlier never dangles.
void setEnvironment(const std::vector<std::pair<std::string, std::string>>& variables);

// The "NAME=value" entries a child process gets: the environment without OMBRIX_ variables,
// which hold the broker password and the bearer token.
std::vector<std::string> childEnvironment();

}  // namespace ombrix::platform
