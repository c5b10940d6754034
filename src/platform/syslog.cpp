/*
 * Delivers log lines as datagrams over a Unix socket. Opening tries the paths in order and keeps
 * the first that connects. Each write builds a record and sends it, and on failure reconnects to
 * that same path before falling back to standard error. Since write replaces fd_ without a lock of
 * its own, it relies on the logger's.
 */
#include "platform/syslog.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ombrix::log {
namespace {

int connectDatagram(const std::string& path) {
  sockaddr_un addr{};
  // The strict bound leaves room for the terminating zero: with Linux's 108-byte sun_path, 107
  // characters still fit.
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Result<std::shared_ptr<SyslogSink>> SyslogSink::open(std::string tag, std::vector<std::string> socketPaths) {
  for (auto& path : socketPaths) {
    int fd = connectDatagram(path);
    if (fd >= 0) return std::shared_ptr<SyslogSink>(new SyslogSink(std::move(tag), path, fd));
  }
  return fail("Unix syslog delivery error");
}

SyslogSink::~SyslogSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SyslogSink::record(std::string_view line) const {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  std::string rec = fmt::format("<{}>{} {}[{}]: ", kPriority, stamp, tag_, ::getpid());
  rec += line;
  if (rec.back() != '\n') rec += '\n';
  return rec;
}

bool SyslogSink::send(const std::string& rec) {
  if (fd_ < 0) return false;
  for (;;) {
    ssize_t n = ::send(fd_, rec.data(), rec.size(), MSG_NOSIGNAL);
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

void SyslogSink::write(std::string_view line) {
  std::string rec = record(line);
  if (send(rec)) return;
  // The logger may have restarted: reconnect once.
  if (fd_ >= 0) ::close(fd_);
  // This may leave fd_ at -1; send then fails at once, and the next write tries to connect again.
  fd_ = connectDatagram(path_);
  if (send(rec)) return;
  FdSink(STDERR_FILENO).write(line);
}

}  // namespace ombrix::log
