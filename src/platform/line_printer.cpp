#include "platform/line_printer.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <linux/lp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace ombrix::platform {
namespace {

// Another opener (ombrix-doctor, or the service while the doctor reads) holds the node for a few
// milliseconds at most.
constexpr int kBusyAttempts = 3;
constexpr std::chrono::milliseconds kBusyPause{100};

}  // namespace

Result<std::uint8_t> ReadPortStatus(const std::filesystem::path& node) {
  int fd = -1;
  for (int attempt = 1;; ++attempt) {
    fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != EBUSY || attempt == kBusyAttempts) break;
    std::this_thread::sleep_for(kBusyPause);
  }
  if (fd < 0) return fail(fmt::format("open {}: {}", node.string(), std::strerror(errno)));
  // The driver copies an int, of which the low byte is the printer's answer.
  int status = 0;
  const int read = ::ioctl(fd, LPGETSTATUS, &status);
  const int error = errno;
  ::close(fd);
  if (read < 0) return fail(fmt::format("LPGETSTATUS {}: {}", node.string(), std::strerror(error)));
  return static_cast<std::uint8_t>(status & 0xFF);
}

}  // namespace ombrix::platform
