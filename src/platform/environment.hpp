#pragma once
// What the process environment gives a child process. Nothing in this system writes the
// environment: the configuration is read from its files beside it (config.hpp).
#include <string>
#include <vector>

namespace ombrix::platform {

// The "NAME=value" entries a child process gets: the environment without OMBRIX_ variables,
// which may hold the broker password and the bearer token.
std::vector<std::string> childEnvironment();

}  // namespace ombrix::platform
