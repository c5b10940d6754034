#pragma once
// The service itself: start-up, provisioning and device discovery, all on the main thread.
#include <filesystem>

#include "config/config.hpp"

namespace ombrix::core {

class Service {
 public:
  explicit Service(std::filesystem::path workDir = ".") : workDir_(std::move(workDir)) {}

  // The start-up sequence after the log is open; returns only when start-up ends the process.
  int run();

  // Loads .env, then ombrix.conf, into the environment and binds `config`; a binding failure ends
  // the process with status 1.
  void loadEnvConfig();

  const config::Config& config() const { return config_; }

 private:
  std::filesystem::path workDir_;
  config::Config config_;
};

}  // namespace ombrix::core
