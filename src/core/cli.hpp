#pragma once
// The command line: one boolean switch, -v.
#include <optional>
#include <ostream>

namespace ombrix::core {

struct CommandLine {
  bool verbose = false;
  // Set when the process is to end at once with this status (help, or a bad switch).
  std::optional<int> exitStatus;
};

// Reads the switches; arguments after them are ignored. Messages and usage go to `err`.
CommandLine parseCommandLine(int argc, const char* const* argv, std::ostream& err);

}  // namespace ombrix::core
