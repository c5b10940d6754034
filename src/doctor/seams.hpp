#pragma once
// What ombrix-doctor reaches the box through: the same things the service reaches (probe, back
// office over HTTP, broker, udev, spooler, clock) and the service manager. The defaults are the
// real things; tests replace them. Every seam only reads: none changes a file, a queue or a device.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backoffice/http.hpp"
#include "checks/checks.hpp"
#include "platform/error.hpp"
#include "platform/process.hpp"
#include "platform/udev.hpp"

namespace ombrix::doctor {

// Every exchange with the back office or the broker must end within this.
inline constexpr std::chrono::seconds kNetworkLimit{10};

// One served queue as a passive declaration finds it.
struct QueueState {
  std::string name;
  bool exists = false;
  std::uint32_t consumers = 0;
  // An existing queue's type at the broker: the one asked for when the broker took the service's
  // own declaration of it, the broker's when it refused that for the type; none when it refused
  // it for another reason (`refused`, the broker's words).
  std::optional<std::string> type;
  std::string refused;
};

// Logs in to the broker named by `url` within kNetworkLimit and declares each queue passively;
// each queue that exists is then declared as the service declares it (a classic queue, or a
// quorum one when `quorum`), which changes nothing at the broker and tells whether it matches.
// An error means the login (or the connection) failed; its text never holds the password.
using BrokerInspector =
    std::function<Result<std::vector<QueueState>>(const std::string& url, const std::vector<std::string>& queues,
                                                  bool quorum)>;

// A spooler queue as the spooler reports it (checks.hpp: the service's "health" answer asks the same).
using SpoolerQueue = checks::SpoolerQueue;
// The queue named `name`; none when the spooler has no such queue. An error means the spooler
// could not be asked.
using SpoolerLookup = std::function<Result<std::optional<SpoolerQueue>>(const std::string& name)>;

// The state of the service's unit; none when no service manager runs.
struct ServiceState {
  std::string activeState;  // "active", "inactive", "failed", ...
  std::string subState;     // "running", "dead", "auto-restart", ...
  std::string statusText;   // the status line the service last sent
};

struct Seams {
  // The connectivity probe of `host`.
  std::function<bool(const std::string& host)> canPhoneHome;
  std::shared_ptr<backoffice::HttpRequestDoer> http;
  BrokerInspector inspectBroker;
  // The devices udev marks now (DEVICETYPE set by the rules).
  std::function<Result<std::vector<platform::UdevEvent>>()> markedDevices;
  // The USB device node (/dev/bus/usb/BBB/DDD) that a marked cash drawer is opened through.
  std::function<Result<std::filesystem::path>(const platform::UdevEvent&)> usbNodeOf;
  // Whether the service's user may open `node` for reading and writing.
  std::function<Result<bool>(const std::filesystem::path& node)> serviceUserMayOpen;
  SpoolerLookup spoolerQueue;
  // A printer's port status (paper, online, error) now, by its ids.
  std::function<checks::PortReading(const std::string& vendorId, const std::string& productId)> printerPort;
  // Whether the kernel takes the system clock for synchronised.
  std::function<Result<bool>()> clockSynchronised;
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<Result<std::optional<ServiceState>>()> serviceState;

  static Seams real();
};

// The real seams, one by one (seams.cpp, broker.cpp).
Result<std::vector<QueueState>> InspectBroker(const std::string& url, const std::vector<std::string>& queues,
                                              bool quorum = false);
// The shared checks (checks.hpp); the spooler is given kNetworkLimit to answer.
Result<std::optional<SpoolerQueue>> LookUpSpoolerQueue(const std::string& name);
using checks::ClockSynchronised;
using checks::UsbNodeOf;
// Whether a user with `uid` and the groups `gids` may read and write a file of that owner, group
// and mode, as the kernel judges it (root aside).
bool MayReadWrite(std::uint32_t ownerUid, std::uint32_t ownerGid, std::uint32_t mode, std::uint32_t uid,
                  const std::vector<std::uint32_t>& gids);
// The same for the service's system user `user` and an existing node.
Result<bool> UserMayOpen(const std::filesystem::path& node, const std::string& user = "ombrix");
// The unit's state through `systemctl show`, when `systemdRunDir` exists (systemd runs).
Result<std::optional<ServiceState>> ServiceStateOf(
    const std::string& unit, platform::ProcessRunner& runner = platform::systemProcessRunner(),
    const std::filesystem::path& systemdRunDir = "/run/systemd/system");

}  // namespace ombrix::doctor
