// ombrix: the peripheral hub beside the till.
#include <iostream>

#include <malloc.h>

#include "core/cli.hpp"
#include "core/logging.hpp"
#include "core/service.hpp"
#include "platform/exit.hpp"
#include "platform/signals.hpp"

int main(int argc, char** argv) {
  ombrix::platform::ignoreBrokenPipe();
  // A request's body can take megabytes. Allocations of 128 KiB and more get mappings of their
  // own, returned to the system when freed; left to itself, glibc raises this threshold after the
  // first such free and keeps later bodies in its heaps as a high-water mark for good.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  auto commandLine = ombrix::core::parseCommandLine(argc, argv, std::cerr);
  if (commandLine.exitStatus) return *commandLine.exitStatus;

  ombrix::core::openLog(commandLine.verbose);

  // The process ends here, and only here: with run()'s status once it returns, or at once from
  // the service's signal handling (a second signal, a stop past its bound). Serving threads may
  // still be at work, so static destructors must not run.
  auto seams = ombrix::core::Seams::real();
  seams.endProcess = ombrix::platform::exitProcess;
  ombrix::core::Service service(std::move(seams));
  ombrix::platform::exitProcess(service.run());
}
