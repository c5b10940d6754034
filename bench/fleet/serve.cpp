// The fleet's boxes for the fleet benchmark: serves COUNT queues PREFIX<FIRST>.. with the service's
// own bus code, one connection each, every start tried again 5 s after a failure as the service
// does. Prints "started COUNT" once every queue was served once, then serves until killed.
// usage: fleet_serve URL PREFIX FIRST COUNT [CONNECT_TIMEOUT_MS]  (default: the service's own;
//        QUEUE_TYPE=quorum serves quorum queues)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/server.hpp"
#include "platform/clock.hpp"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: fleet_serve URL PREFIX FIRST COUNT [CONNECT_TIMEOUT_MS]\n");
    return 2;
  }
  const std::string url = argv[1], prefix = argv[2];
  const int first = std::atoi(argv[3]), count = std::atoi(argv[4]);
  auto answer = [](const std::string&) { return ombrix::bus::Reply{"served", std::nullopt}; };

  std::mutex m;
  std::vector<std::unique_ptr<ombrix::bus::Server>> servers(static_cast<std::size_t>(count));
  std::vector<std::thread> starters;
  for (int i = 0; i < count; ++i) {
    starters.emplace_back([&, i] {
      ombrix::bus::ServerOptions options;
      const char* type = std::getenv("QUEUE_TYPE");
      options.quorum = type != nullptr && std::string(type) == "quorum";
      if (argc == 6) options.dial.connectTimeout = std::chrono::milliseconds(std::atoi(argv[5]));
      for (;;) {
        auto server = ombrix::bus::Server::Open(url, prefix + std::to_string(first + i), answer, options);
        if (server) {
          std::lock_guard lock(m);
          servers[static_cast<std::size_t>(i)] = std::move(*server);
          return;
        }
        options.quiet = true;
        ombrix::platform::systemClock().sleepFor(std::chrono::seconds(5));
      }
    });
  }
  for (auto& t : starters) t.join();
  std::printf("started %d\n", count);
  std::fflush(stdout);
  for (;;) ombrix::platform::systemClock().sleepFor(std::chrono::hours(1));
}
