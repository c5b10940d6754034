// Sends one device event as the udev daemon does after rule processing. Run it as root inside a
// network namespace of its own (unshare -n), so that the event reaches only that namespace.
#include <iostream>
#include <string>
#include <vector>

#include "support/uevent.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: ombrix-uevent-send ACTION=add DEVPATH=... SUBSYSTEM=... SEQNUM=n KEY=VALUE...\n";
    return 2;
  }
  std::vector<std::string> properties(argv + 1, argv + argc);
  if (std::string error = ombrix::testing::sendUdevEvent(properties); !error.empty()) {
    std::cerr << "ombrix-uevent-send: " << error << "\n";
    return 1;
  }
  return 0;
}
