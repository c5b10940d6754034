// The service side of the bus benchmark: serves one device queue exactly as the service does (its
// handler on the connection's thread), for the rest of the process's life.
// usage: bus_serve URL QUEUE [quorum]   (quorum: a quorum queue, each reply confirmed before its
//        request is acknowledged)
#include <cstdio>
#include <string_view>

#include "bus/server.hpp"
#include "core/device.hpp"
#include "platform/clock.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string_view(argv[3]) == "quorum")) {
    std::fprintf(stderr, "usage: bus_serve URL QUEUE [quorum]\n");
    return 2;
  }
  ombrix::bus::ServerOptions options;
  options.onConnectionThread = true;
  options.quorum = argc == 4;
  auto server = ombrix::bus::Server::Open(argv[1], argv[2], ombrix::core::Action, options);
  if (!server) return 1;  // logged
  for (;;) ombrix::platform::systemClock().sleepFor(std::chrono::hours(1));
}
