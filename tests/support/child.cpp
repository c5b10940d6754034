/*
 * Forks and executes a program with its standard streams redirected, then follows it by polling:
 * waitpid without blocking for its end, repeated reads of the files for its output. Once wait()
 * has reaped the process, status_ is set, and signal() and the destructor leave the pid alone, as
 * the system may reuse it.
 */
#include "support/child.hpp"

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace ombrix::testing {

Child::Child(ChildOptions options) : options_(std::move(options)) {
  std::filesystem::create_directories(options_.outputDir);
  auto outPath = options_.outputDir / "stdout";
  auto errPath = options_.outputDir / "stderr";
  // execv wants mutable pointers ended by a null; these point into options_.argv, which lives as
  // long as the object.
  std::vector<char*> argv;
  for (auto& a : options_.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The output files are already open, so a relative outputDir refers to the test's directory,
    // while a relative argv[0] is looked up from the new one.
    if (!options_.cwd.empty() && ::chdir(options_.cwd.c_str()) != 0) _exit(126);
    for (auto& [k, v] : options_.env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::string Child::out() const { return readFile(options_.outputDir / "stdout"); }
std::string Child::err() const { return readFile(options_.outputDir / "stderr"); }

void Child::signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Checked after waitpid, so a zero timeout still polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Child::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (output().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace ombrix::testing
