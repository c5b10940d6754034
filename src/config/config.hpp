#pragma once
// The device's configuration record and its file ombrix.conf.
//
// The record is never read from the file directly: loading puts the lines of .env and ombrix.conf
// into the process environment, and binding fills the record from the OMBRIX_* variables.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace ombrix::config {

using OmbrixId = std::int32_t;

inline constexpr const char* kConfigFile = "ombrix.conf";
inline constexpr const char* kEnvFile = ".env";

// How the served queues are declared at the broker: a classic queue lives on one node; a quorum
// queue is replicated over a cluster's nodes and rides the loss of one.
enum class QueueType { Classic, Quorum };
std::string_view QueueTypeName(QueueType type);  // "classic", "quorum"

struct Config {
  std::string ConnectionString;          // OMBRIX_CONNECTION_STRING
  std::int32_t OmbrixId = 0;             // OMBRIX_OMBRIX_ID
  std::string Identifier;                // OMBRIX_IDENTIFIER
  std::string ActivationCode;            // OMBRIX_ACTIVATION_CODE
  std::vector<std::string> Peripherals;  // OMBRIX_PERIPHERALS
  std::string Token;                     // OMBRIX_TOKEN
  std::string CoreApiUrl;                // OMBRIX_CORE_API_URL
  config::QueueType QueueType = config::QueueType::Classic;  // OMBRIX_QUEUE_TYPE: optional, classic when unset or empty

  bool operator==(const Config&) const = default;
};

// Makes sure ombrix.conf exists in `dir`, owner-only, holding the six creation lines. Runs at
// start, so it first removes the temporary files an interrupted save left.
Status CreateConfig(const std::filesystem::path& dir = ".");

// Deletes the temporary files of ombrix.conf (see WriteConfig) in `dir`, each with a log line.
// Only while no save is under way: at start.
void RemoveStaleTemporaries(const std::filesystem::path& dir = ".");

// Replaces ombrix.conf in `dir` with the six lines, atomically: the new content is written to an
// owner-only temporary file in the same directory, synced, and renamed over the old file.
Status WriteConfig(const std::string& deviceIdentifier, const std::string& activationCode,
                   const std::string& ombrixId, const std::string& connectionString,
                   const std::vector<std::string>& peripherals, const std::string& token,
                   const std::filesystem::path& dir = ".");

// The device's own queue: "<OmbrixId>-main".
std::string GetQueue(const Config& config);

// Fills a record from environment variables, fields in record order. `lookup` returns the value of
// a variable, or nothing when it is not set. Fields bound before a failure keep their new values.
using EnvLookup = std::function<std::optional<std::string>(const std::string& key)>;
Status Bind(Config& config, const EnvLookup& lookup);
EnvLookup processEnvironment();

}  // namespace ombrix::config
