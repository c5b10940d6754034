#pragma once
// The service itself: start-up, provisioning and device discovery. Everything here runs on the
// main thread, which alone reads and changes the configuration record and the remembered
// printer; queues are started and served on threads of their own (core/queues.hpp).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "backoffice/models.hpp"
#include "bus/server.hpp"
#include "config/config.hpp"
#include "core/matcher.hpp"
#include "core/queues.hpp"
#include "peripheral/peripheral.hpp"
#include "platform/clock.hpp"
#include "platform/notify.hpp"
#include "platform/udev.hpp"

namespace ombrix::core {

// Everything the service reaches the outside world through. The defaults are the real things;
// tests replace them.
struct Seams {
  std::function<bool()> canPhoneHome;
  platform::Clock* clock = nullptr;
  std::function<Result<backoffice::OmbrixAutoRegisterResponse>(config::Config)> registerOmbrix;
  std::function<Result<std::string>(config::Config)> pollingConnectionString;
  std::function<std::string(config::Config)> ombrixToken;
  std::function<Status(const peripheral::Peripheral&, config::Config)> registerDevice;
  std::function<Result<peripheral::HidDeviceInfo>(const std::string&, const std::string&)> findDeviceInfo;
  peripheral::Seams peripherals;  // given to every record discovery sets up
  // Starts serving one queue; called on the queue's own thread, again after every failure.
  Queues::Starter startServer;
  std::function<Result<std::unique_ptr<platform::UdevMonitor>>()> connectUdev;
  std::function<void(std::function<void(int)>)> onTerminationSignal;
  // The service manager: readiness, the watchdog's keep-alive and the status line.
  platform::Notifier* notifier = &platform::noNotifier();

  static Seams real();
};

class Service {
 public:
  explicit Service(Seams seams = Seams::real(), std::filesystem::path workDir = ".")
      : seams_(std::move(seams)), workDir_(std::move(workDir)), queues_(seams_.startServer, *seams_.clock) {}

  // The start-up sequence after the log is open: configuration, one provisioning pass, the
  // device's own queue, the remembered peripherals, then the udev loop. Returns only an exit
  // status of start-up itself.
  int run();

  // Configuration.
  void loadEnvConfig();
  const config::Config& config() const { return config_; }

  // Provisioning: one pass, and its steps.
  void checkState();
  bool activateOmbrix();
  void awaitConnection();
  void fetchToken();
  bool isOnline() const { return seams_.canPhoneHome(); }
  bool isActivated() const { return !config_.Identifier.empty(); }
  bool isConnected() const { return !config_.ConnectionString.empty(); }
  bool isAuthed() const { return !config_.Token.empty(); }

  // Serving and discovery.
  void addOmbrix();
  void addRegisteredPeripherals();
  void addDevice(const std::string& vendorId, const std::string& productId, const std::string& name,
                 const std::string& deviceType, const std::string& devName);
  void addPeripheralToConfig(const peripheral::Peripheral& p);
  // Connects the monitor, tells the service manager that the service is ready, hands the devices
  // already present to handleUdevMessage as "add" events, then the monitor's events.
  [[noreturn]] void listenUdev(const Matcher& matcher);
  // One message of the udev loop: an event is handled when the matcher takes it; an error is logged.
  void handleUdevMessage(const Result<platform::UdevEvent>& message, const Matcher& matcher);

  const peripheral::Peripheral& lineprint() const { return lineprint_; }
  const Queues& queues() const { return queues_; }

 private:
  // Whether one more peripheral with this key ("<VendorId><ProductId>") may be remembered and served.
  bool admits(const std::string& key) const;
  // Waits `duration`, telling the watchdog between steps that the main thread lives.
  void pause(std::chrono::milliseconds duration);
  // The status line for the service manager: what the box waits for, or what it serves.
  std::string statusText() const;

  Seams seams_;
  std::filesystem::path workDir_;
  config::Config config_;
  peripheral::Peripheral lineprint_;
  Queues queues_;  // last: its servers go first, while everything their handlers use still exists
};

// At most this many peripherals are remembered and served: each costs a registration, a broker
// connection with its threads, and 9 bytes of one line of ombrix.conf.
inline constexpr std::size_t kMaxPeripherals = 32;

// Whether the peripheral's key ("<VendorId><ProductId>") is among the remembered ones.
bool isRegistered(const peripheral::Peripheral& p, const config::Config& config);

}  // namespace ombrix::core
