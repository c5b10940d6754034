/*
 * Flushes stdio by hand, because _exit skips that along with atexit handlers.
 */
#include "platform/exit.hpp"

#include <cstdio>

#include <unistd.h>

namespace ombrix::platform {

void exitProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace ombrix::platform
