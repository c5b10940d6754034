/*
 * Chooses the logger's sink; the system log is tried first even with verbose, so its failure sends
 * output to standard error regardless.
 */
#include "core/logging.hpp"

#include <unistd.h>

#include "platform/log.hpp"
#include "platform/syslog.hpp"

namespace ombrix::core {

void openLog(bool verbose) {
  auto syslog = log::SyslogSink::open("ombrix");
  if (!syslog) {
    log::setSink(std::make_shared<log::FdSink>(STDERR_FILENO));
    return;
  }
  if (verbose) {
    log::setSink(std::make_shared<log::FdSink>(STDOUT_FILENO));
    return;
  }
  log::setSink(*syslog);
}

}  // namespace ombrix::core
