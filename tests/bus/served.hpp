#pragma once
// A served queue for a test: the server, or none once its failed start was logged.
#include <memory>
#include <string>

#include "bus/server.hpp"
#include "test_names.hpp"

namespace ombrix::testing {

inline std::unique_ptr<bus::Server> startServer(const std::string& host, const std::string& queue, bus::Handler action,
                                                const bus::DialSettings& settings = {}) {
  bus::ServerOptions options;
  options.dial = settings;
  auto server = bus::Server::Open(host, queue, std::move(action), options);
  return server ? std::move(*server) : nullptr;
}

}  // namespace ombrix::testing
