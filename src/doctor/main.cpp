// ombrix-doctor: tells an installer what the box still needs, one line per check.
//
//   ombrix-doctor [-C DIR] [--json]
//
// Reads DIR's .env and ombrix.conf as the service does (default /var/lib/ombrix) and changes
// nothing. Exit status 0 when no check failed, 1 otherwise, 2 for bad usage.
#include <iostream>
#include <string>

#include "doctor/doctor.hpp"
#include "platform/signals.hpp"

namespace {

int usage(std::ostream& out, int status) {
  out << "usage: ombrix-doctor [-C DIR] [--json]\n"
         "  checks what the box still needs: configuration, network, clock, back office, broker,\n"
         "  peripherals and service; DIR is the service's working directory (default "
      << ombrix::doctor::kDefaultWorkDir << ")\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  ombrix::platform::ignoreBrokenPipe();
  std::string dir = ombrix::doctor::kDefaultWorkDir;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      json = true;
    } else if (arg == "-C" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      return usage(std::cout, 0);
    } else {
      std::cerr << "ombrix-doctor: unknown argument \"" << arg << "\"\n";
      return usage(std::cerr, 2);
    }
  }
  ombrix::doctor::Doctor doctor(ombrix::doctor::Seams::real(), dir);
  auto report = doctor.run();
  std::cout << (json ? report.json() : report.text()) << std::flush;
  return report.exitStatus();
}
