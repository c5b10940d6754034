#pragma once
// Starting external programs (ping, lpr): found on PATH and started directly, never through a
// shell, so no argument is ever interpreted.
#include <chrono>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace ombrix::platform {

struct ProcessOutput {
  int exitStatus = -1;    // the program's exit status; -1 when a signal ended it
  int signal = 0;         // the signal that ended it, 0 when it exited
  bool timedOut = false;  // it was killed for running past the runner's deadline
  std::string out;        // everything written to standard output
  std::string err;        // everything written to standard error

  bool succeeded() const { return exitStatus == 0; }
  // "exit status N", "signal: NAME" or "timed out after N ms", as a failed program is reported.
  std::string describe() const;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `program` with `args` (argv[1..]), standard input from /dev/null, and waits for it.
  // Fails only when the program cannot be started.
  virtual Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// How long a program may run before its whole process group is killed.
inline constexpr std::chrono::milliseconds kProcessDeadline{30'000};
// How long output is still read after the program itself has exited, while something it started
// keeps its standard output or error open; then that process group is killed.
inline constexpr std::chrono::milliseconds kExitGrace{500};

// The real thing: posix_spawnp, output collected through pipes. Each program runs in a process
// group of its own, with default SIGPIPE handling and the environment without OMBRIX_ variables
// (they hold the broker password and the bearer token).
class SystemProcessRunner final : public ProcessRunner {
 public:
  explicit SystemProcessRunner(std::chrono::milliseconds deadline = kProcessDeadline,
                               std::chrono::milliseconds grace = kExitGrace)
      : deadline_(deadline), grace_(grace) {}
  Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) override;

 private:
  std::chrono::milliseconds deadline_;
  std::chrono::milliseconds grace_;
};

// One shared runner with the standard deadline.
ProcessRunner& systemProcessRunner();

}  // namespace ombrix::platform
