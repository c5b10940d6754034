#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/environment.hpp"

namespace ombrix::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How often a running program is checked for having exited while its pipes stay open.
constexpr std::chrono::milliseconds kExitCheck{50};

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { closeAll(); }
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  void closeAll() {
    closeEnd(0);
    closeEnd(1);
  }
};

// The spawn attributes every program gets: a process group of its own (so that it and whatever it
// starts can be killed together), default SIGPIPE handling (this process ignores it) and no
// blocked signals.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    sigset_t set;
    sigemptyset(&set);
    posix_spawnattr_setsigmask(&attr, &set);
    sigaddset(&set, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &set);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

// Whether `pid` has ended, without reaping it: while it is a zombie its id, and with it the id of
// its process group, cannot be taken by another process, so the group can still be killed safely.
bool hasExited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

Result<ProcessOutput> SystemProcessRunner::run(const std::string& program, const std::vector<std::string>& args) {
  Pipe out, err;
  if (!out.open() || !err.open()) return fail(fmt::format("exec: \"{}\": {}", program, std::strerror(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
  SpawnAttributes attributes;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment = childEnvironment();
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes.attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  out.closeEnd(1);
  err.closeEnd(1);
  if (rc != 0) {
    if (rc == ENOENT && program.find('/') == std::string::npos)
      return fail(fmt::format("exec: \"{}\": executable file not found in $PATH", program));
    return fail(fmt::format("exec: \"{}\": {}", program, std::strerror(rc)));
  }

  ProcessOutput result;
  const auto deadline = Clock::now() + deadline_;
  std::optional<Clock::time_point> exited;
  // Readable once the program has ended; without it (an old kernel) the program is checked on a
  // short tick instead.
  int exitFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd fds[3] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}, {exitFd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[8192];
  for (;;) {
    auto now = Clock::now();
    if (!exited && hasExited(pid)) exited = now;
    if (exited && open == 0) break;
    auto limit = exited ? std::min(deadline, *exited + grace_) : deadline;
    if (now >= limit) break;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(limit - now);
    if (!exited && exitFd < 0) wait = std::min(wait, kExitCheck);
    if (exited) fds[2].fd = -1;
    if (::poll(fds, 3, static_cast<int>(wait.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (exitFd >= 0) ::close(exitFd);
  if (open > 0 || !exited) {
    // Past the deadline, or the program has gone and left something holding its output.
    result.timedOut = !exited && !hasExited(pid);
    ::killpg(pid, SIGKILL);
  }
  out.closeAll();
  err.closeAll();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::string ProcessOutput::describe() const {
  if (timedOut) return "timed out: killed";
  if (signal != 0) return fmt::format("signal: {}", ::strsignal(signal));
  return fmt::format("exit status {}", exitStatus);
}

ProcessRunner& systemProcessRunner() {
  static SystemProcessRunner runner;
  return runner;
}

}  // namespace ombrix::platform
