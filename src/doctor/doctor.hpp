#pragma once
// ombrix-doctor's checks: what a box still needs, in the order an installer fixes it —
// configuration, provisioning, network, clock, back office, broker, peripherals, service.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "doctor/report.hpp"
#include "doctor/seams.hpp"

namespace ombrix::doctor {

// The service's working directory on a device.
inline constexpr const char* kDefaultWorkDir = "/var/lib/ombrix";
inline constexpr const char* kUnit = "ombrix.service";

class Doctor {
 public:
  Doctor(Seams seams, std::filesystem::path workDir) : seams_(std::move(seams)), workDir_(std::move(workDir)) {}

  // Every check in order. Nothing is changed anywhere; passwords and tokens are masked.
  Report run();

  // The steps of run(), each adding its lines.
  void checkConfiguration(Report& report);
  void checkProvisioning(Report& report);
  void checkNetwork(Report& report);
  void checkClock(Report& report);
  void checkBackoffice(Report& report);
  void checkBroker(Report& report);
  void checkQueueType(Report& report, const std::vector<QueueState>& states);
  void checkPeripherals(Report& report);
  void checkService(Report& report);

  const config::Config& config() const { return config_; }

 private:
  // The devices udev marks now, asked once.
  const Result<std::vector<platform::UdevEvent>>& marked();
  // Texts that must never be shown: the broker password, the connection string, the token.
  std::vector<std::string> secrets() const;

  Seams seams_;
  std::filesystem::path workDir_;
  config::Config config_;
  bool loaded_ = false;
  std::optional<Result<std::vector<platform::UdevEvent>>> marked_;
};

// The peripheral keys ("<vendor><product>") the service serves from the configuration: the first
// ones up to its limit, each of two ids of four characters.
std::vector<std::string> servedPeripherals(const config::Config& config);

}  // namespace ombrix::doctor
