// The service side of the bus benchmark: serves one device queue exactly as the service does.
// usage: bus_serve URL QUEUE
#include <cstdio>

#include "bus/server.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bus_serve URL QUEUE\n");
    return 2;
  }
  ombrix::bus::Serve(argv[1], argv[2], ombrix::bus::Action);
  return 1;  // only after a logged start-up failure
}
