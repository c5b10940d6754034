// ombrix: the peripheral hub beside the till.
#include <iostream>

#include "core/cli.hpp"
#include "core/logging.hpp"
#include "core/service.hpp"
#include "platform/signals.hpp"

int main(int argc, char** argv) {
  ombrix::platform::ignoreBrokenPipe();
  auto commandLine = ombrix::core::parseCommandLine(argc, argv, std::cerr);
  if (commandLine.exitStatus) return *commandLine.exitStatus;

  ombrix::core::openLog(commandLine.verbose);

  ombrix::core::Service service;
  return service.run();
}
