/*
 * Turns termination signals into bytes on a pipe. The signal handler writes the number, and a
 * detached thread reads it and runs the callback outside signal context.
 */
#include "platform/signals.hpp"

#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace ombrix::platform {
namespace {

int signalPipe[2] = {-1, -1};

// Any thread may take the signal; the handler only hands its number to the waiting thread.
extern "C" void onSignal(int sig) {
  // write may change errno, which the interrupted code could be about to read.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(signalPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void onTerminationSignal(std::function<void(int)> handler) {
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
  std::thread([handler = std::move(handler)] {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(signalPipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return;
      handler(b);
    }
  }).detach();
  // Installed only once the pipe is open, so onSignal has a descriptor to write to.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
}

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace ombrix::platform
