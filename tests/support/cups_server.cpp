/*
 * Builds a private cupsd tree in a scratch directory, spawns the daemon on it and lets the
 * constructor return once lpstat reports the scheduler running. Jobs pass through shell backends
 * that write each one under a temporary name and rename it when complete, while waitForJobs()
 * polls for the finished names. CUPS_SERVER directs lpadmin and lpstat to this daemon; it is set
 * for the whole process, so lifetimes of two instances must not overlap.
 */
#include "support/cups_server.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/process.hpp"

extern char** environ;

namespace ombrix::testing {
namespace {

namespace fs = std::filesystem;

// Appends each job to stream.bin and writes job-<id>.bin; a backend of mode 0700 runs as root.
constexpr const char* kCaptureBackend = R"(#!/bin/sh
# capture:/abs/dir
if [ $# -eq 0 ]; then echo 'direct capture "Unknown" "capture to file"'; exit 0; fi
dir=${DEVICE_URI#capture:}
tmp="$dir/.job-$1.part"
if [ $# -ge 6 ]; then cat -- "$6"; else cat; fi > "$tmp" || exit 1
cat "$tmp" >> "$dir/stream.bin" && mv "$tmp" "$dir/job-$1.bin" || exit 1
exit 0
)";

// Turns both a program that cannot be run and one that exits with failure into an exception, so
// callers need no check of their own.
std::string run(const std::string& program, const std::vector<std::string>& args) {
  auto out = platform::systemProcessRunner().run(program, args);
  if (!out) throw std::runtime_error(out.error().text());
  if (!out->succeeded()) throw std::runtime_error(fmt::format("{}: {}: {}", program, out->describe(), out->err));
  return out->out;
}

}  // namespace

CupsServer::CupsServer() {
  const fs::path d = dir_.path();
  for (const char* sub : {"etc", "spool/tmp", "cache", "state", "log", "bin/backend"}) fs::create_directories(d / sub);
  // cupsd looks for its helpers under ServerBin. Daemons and filters are the system's own through
  // links, while backend is a real directory, so that only the scripts written here are found.
  fs::create_directory_symlink("/usr/lib/cups/daemon", d / "bin/daemon");
  fs::create_directory_symlink("/usr/lib/cups/filter", d / "bin/filter");
  dir_.write("bin/backend/capture", kCaptureBackend, fs::perms::owner_all);
  dir_.write("etc/cups-files.conf", fmt::format(R"(ServerRoot {0}/etc
RequestRoot {0}/spool
TempDir {0}/spool/tmp
CacheDir {0}/cache
StateDir {0}/state
ServerBin {0}/bin
DataDir /usr/share/cups
AccessLog {0}/log/access_log
ErrorLog {0}/log/error_log
PageLog {0}/log/page_log
Printcap {0}/printcap
FileDevice Yes
SystemGroup root
)",
                                                d.string()));
  // No TCP listener: the socket is the only way in.
  dir_.write("etc/cupsd.conf", fmt::format(R"(Listen {}/cups.sock
LogLevel info
Browsing No
WebInterface No
DefaultAuthType None
)",
                                           d.string()));

  // Copied, because the setenv below may invalidate the pointer from getenv. hadServer_ tells a
  // variable that was set but empty from one that was not set, so that stop() can restore either
  // state.
  if (const char* old = std::getenv("CUPS_SERVER")) {
    hadServer_ = true;
    oldServer_ = old;
  }
  ::setenv("CUPS_SERVER", socket().c_str(), 1);

  // Named strings, because argv below keeps raw pointers into conf and filesConf until posix_spawn
  // has returned.
  const std::string conf = (d / "etc/cupsd.conf").string();
  const std::string filesConf = (d / "etc/cups-files.conf").string();
  const std::string logFile = (d / "log/stdout").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order added, so standard error joins the log file already opened as
  // standard output.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // With -f cupsd stays in the foreground, so pid_ is the daemon itself and stop() can signal and
  // reap it.
  std::vector<char*> argv = {const_cast<char*>("/usr/sbin/cupsd"), const_cast<char*>("-f"), const_cast<char*>("-c"),
                             const_cast<char*>(conf.c_str()),      const_cast<char*>("-s"),
                             const_cast<char*>(filesConf.c_str()), nullptr};
  int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start cupsd: ") + std::strerror(rc));
  }

  // lpstat -r exits 0 either way; only its words tell.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto out = platform::systemProcessRunner().run("lpstat", {"-r"});
    if (out && out->out.find("scheduler is running") != std::string::npos &&
        out->out.find("not running") == std::string::npos)
      break;
    if (std::chrono::steady_clock::now() > deadline) {
      std::string why = readFile(d / "log/error_log") + readFile(logFile);
      // The destructor does not run for a constructor that throws, so cupsd is ended and
      // CUPS_SERVER restored by hand.
      stop();
      throw std::runtime_error("cupsd did not start: " + why);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

CupsServer::~CupsServer() { stop(); }

void CupsServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Waits again when a signal interrupts the call. Once cupsd is reaped it no longer uses the
    // scratch directory, which goes with dir_ after the destructor's body.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (hadServer_) {
    ::setenv("CUPS_SERVER", oldServer_.c_str(), 1);
  } else {
    ::unsetenv("CUPS_SERVER");
  }
}

fs::path CupsServer::addRawQueue(const std::string& name) {
  fs::path out = dir_.path() / ("out-" + name);
  fs::create_directories(out);
  // After -p, -E enables the queue and makes it accept jobs; before it, the same option would ask
  // for encryption. For a queue named raw the device is capture: followed by the path of out-raw,
  // and the backend strips that prefix to find its directory.
  run("lpadmin", {"-p", name, "-E", "-v", "capture:" + out.string()});
  return out;
}

fs::path CupsServer::addUsbBackend(const std::string& listing) {
  fs::path out = dir_.path() / "out-usb";
  fs::create_directories(out);
  // cupsd clears a back end's environment: the capture directory is written into the script.
  const std::string script = fmt::format(R"(#!/bin/sh
if [ $# -eq 0 ]; then
cat <<'EOT'
{}
EOT
exit 0
fi
dir='{}'
tmp="$dir/.job-$1.part"
if [ $# -ge 6 ]; then cat -- "$6"; else cat; fi > "$tmp" || exit 1
cat "$tmp" >> "$dir/stream.bin" && mv "$tmp" "$dir/job-$1.bin" || exit 1
exit 0
)",
                                         listing, out.string());
  dir_.write("bin/backend/usb", script, fs::perms::owner_all);
  return out;
}

std::vector<std::string> CupsServer::waitForJobs(const fs::path& captureDir, std::size_t count,
                                                 std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Numeric keys put job 9 before job 10, where sorted file names would give the reverse.
    std::map<long, std::string> jobs;  // by job id, which cupsd hands out in submission order
    for (const auto& entry : fs::directory_iterator(captureDir)) {
      std::string file = entry.path().filename().string();
      // For job-12.bin, 10 characters long, substr(4, 2) yields 12. The hidden .part files and
      // stream.bin do not match, so a job still being written is not counted.
      if (file.starts_with("job-") && file.ends_with(".bin"))
        jobs[std::stol(file.substr(4, file.size() - 8))] = readFile(entry.path());
    }
    // Running out of time is not an error: the result may hold fewer than count jobs, or more if
    // others arrived, so callers should check its size.
    if (jobs.size() >= count || std::chrono::steady_clock::now() > deadline) {
      std::vector<std::string> result;
      for (auto& [id, bytes] : jobs) result.push_back(std::move(bytes));
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace ombrix::testing
