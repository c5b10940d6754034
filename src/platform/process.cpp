#include "platform/process.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ombrix::platform {
namespace {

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

class SystemProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) override {
    Pipe out, err;
    if (!out.open() || !err.open()) return fail(fmt::format("exec: \"{}\": {}", program, std::strerror(errno)));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    out.closeEnd(1);
    err.closeEnd(1);
    if (rc != 0) {
      if (rc == ENOENT && program.find('/') == std::string::npos)
        return fail(fmt::format("exec: \"{}\": executable file not found in $PATH", program));
      return fail(fmt::format("exec: \"{}\": {}", program, std::strerror(rc)));
    }

    ProcessOutput result;
    collect(out.fd[0], err.fd[0], result);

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

 private:
  // Drains both pipes together so a chatty child never blocks on a full pipe.
  static void collect(int outFd, int errFd, ProcessOutput& result) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buf[8192];
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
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
  }
};

}  // namespace

std::string ProcessOutput::describe() const {
  if (signal != 0) return fmt::format("signal: {}", ::strsignal(signal));
  return fmt::format("exit status {}", exitStatus);
}

ProcessRunner& systemProcessRunner() {
  static SystemProcessRunner runner;
  return runner;
}

}  // namespace ombrix::platform
