#pragma once
// The box's "health" answer on its own queue: one JSON object, at most kMaxHealthBytes, made of
// what the service knows (its queues, their counters, its peripherals) and the checks it shares
// with ombrix-doctor (checks.hpp). No secret ever shows in it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checks/checks.hpp"

namespace ombrix::core {

inline constexpr std::size_t kMaxHealthBytes = 8192;

// One served queue's requests since the start. Failed: answered "ERROR" or "unknown action" by
// its handler (an answer again from memory is not counted again).
struct QueueCounters {
  std::uint64_t handled = 0;     // every request taken, answers from memory included
  std::uint64_t fromMemory = 0;  // redeliveries answered again from memory
  std::uint64_t failed = 0;
  std::string lastFailure;       // the handler's error, else its reply
  std::optional<std::chrono::system_clock::time_point> lastFailureAt;

  // Counts one outcome (bus::Outcome) at `now`.
  void count(const std::string& reply, const std::optional<std::string>& error, bool fromMemory,
             std::chrono::system_clock::time_point now);
};

struct HealthQueue {
  std::string name;
  enum class State { Starting, Served, Waiting } state = State::Starting;
  std::string reason;              // Waiting: why it has no subscription, as the status line says
  std::int64_t waitingSeconds = 0;  // Waiting: since when it has none
  QueueCounters counters;
};

// A printer's port as the service last read it (printer_watch.hpp).
struct HealthPort {
  std::optional<checks::PortStatus> status;  // none: "unknown"
  std::optional<std::int64_t> ageSeconds;    // since `status` was read
  std::optional<std::chrono::system_clock::time_point> changedAt;
  std::string reason;  // why the last look read nothing
};

struct HealthPeripheral {
  std::string key;  // "<vendor id><product id>", as remembered
  enum class Kind { Unknown, Drawer, Printer } kind = Kind::Unknown;  // Unknown: no queue held for it
  Result<bool> present = false;  // on the USB bus now
  // A printer: its spooler queue "<vendor id>-<product id>"; none when the spooler has none, an
  // error when the spooler could not be asked in time.
  Result<std::optional<checks::SpoolerQueue>> spoolerQueue = std::optional<checks::SpoolerQueue>();
  // A drawer: whether the service can open its USB node (an error when it cannot tell).
  Result<bool> nodeOpens = false;
  // A printer whose port the service watches.
  std::optional<HealthPort> port = std::nullopt;
};

struct HealthState {
  std::string version;  // without the line feed
  std::int32_t ombrixId = 0;
  std::string provisioning;  // the stage's name (provisioning.hpp)
  std::string queueType = "classic";  // how the served queues are declared: "classic" or "quorum"
  std::chrono::system_clock::time_point started;
  std::int64_t uptimeSeconds = 0;
  Result<bool> clockSynchronised = false;
  std::vector<HealthQueue> queues;
  std::vector<HealthPeripheral> peripherals;
  std::optional<std::uint64_t> freeBytes;      // of the working directory's file system
  std::optional<std::uint64_t> residentBytes;  // of this process
  // Texts that must never show (connection string, broker password, token): masked as "***".
  std::vector<std::string> secrets;
};

// The answer, at most kMaxHealthBytes: texts are shortened, then left out, then the details of
// what is OK, then the counters, until it fits.
std::string HealthJson(const HealthState& state);

}  // namespace ombrix::core
