#pragma once
// Starting external programs (ping, lpr): found on PATH and started directly, never through a
// shell, so no argument is ever interpreted.
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace ombrix::platform {

struct ProcessOutput {
  int exitStatus = -1;   // the program's exit status; -1 when a signal ended it
  int signal = 0;        // the signal that ended it, 0 when it exited
  std::string out;       // everything written to standard output
  std::string err;       // everything written to standard error

  bool succeeded() const { return exitStatus == 0; }
  // "exit status N" or "signal: NAME", as a failed program is reported.
  std::string describe() const;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `program` with `args` (argv[1..]), standard input from /dev/null, and waits for it.
  // Fails only when the program cannot be started.
  virtual Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The real thing: posix_spawnp, output collected through pipes.
ProcessRunner& systemProcessRunner();

}  // namespace ombrix::platform
