#pragma once
// The service itself: start-up, provisioning and device discovery. Everything here runs on the
// main thread, which alone reads and changes the configuration record and the remembered
// printer; queues are started and served on threads of their own (core/queues.hpp).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "backoffice/exchanges.hpp"
#include "backoffice/models.hpp"
#include "bus/server.hpp"
#include "config/config.hpp"
#include "core/device.hpp"
#include "core/health.hpp"
#include "core/probe.hpp"
#include "core/matcher.hpp"
#include "core/printer_watch.hpp"
#include "core/provisioning.hpp"
#include "core/queues.hpp"
#include "core/record.hpp"
#include "peripheral/printer.hpp"
#include "platform/clock.hpp"
#include "platform/notify.hpp"
#include "platform/udev.hpp"

namespace ombrix::core {

// What the "health" answer asks of the system besides the service's own state. Each may be left
// empty: its part of the answer is then "unknown".
struct HealthSeams {
  // A printer's spooler queue (checks.hpp), within kSpoolerLimit.
  std::function<Result<std::optional<checks::SpoolerQueue>>(const std::string& name)> spoolerQueue;
  // The USB device node of a device with these ids; none when it is not plugged in.
  std::function<Result<std::optional<std::filesystem::path>>(const std::string& vendorId, const std::string& productId)>
      usbNode;
  // Whether this process can open `node` for reading and writing.
  std::function<Result<bool>(const std::filesystem::path& node)> canOpen;
  std::function<Result<bool>()> clockSynchronised;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& dir)> freeBytes;
  std::function<std::optional<std::uint64_t>()> residentBytes;
  // A printer's port status (checks::ReadPrinterPort); without it no port is watched.
  PrinterWatch::Reader printerPort;
};

// A cupsd that does not answer within this makes a printer's spooler queue "unknown".
inline constexpr std::chrono::seconds kSpoolerLimit{2};

// Everything the service reaches the outside world through. The defaults are the real things;
// tests replace them.
struct Seams {
  // The connectivity probe of `host`.
  std::function<bool(const std::string& host)> canPhoneHome;
  platform::Clock* clock = nullptr;
  std::function<Result<backoffice::OmbrixAutoRegisterResponse>(const config::Config&)> registerOmbrix;
  std::function<Result<std::optional<std::string>>(const config::Config&)> pollingConnectionString;
  std::function<Result<std::string>(const config::Config&)> ombrixToken;
  std::function<Status(const backoffice::PeripheralRegistration&, const config::Config&)> registerDevice;
  std::function<Result<peripheral::HidDeviceInfo>(const std::string&, const std::string&)> findDeviceInfo;
  peripheral::Seams peripherals;  // given to every handler discovery sets up
  // Starts serving one queue; called on the queue's own thread, again after every failure.
  Queues::Starter startServer;
  std::function<Result<std::unique_ptr<platform::UdevMonitor>>()> connectUdev;
  std::function<void(std::function<void(int)>)> onTerminationSignal;
  // Ends the process at once with a status, from any thread: at a second termination signal, or
  // when a stop is not over by its bound. Only main sets it; without it, run() returns at the
  // bound and a second signal changes nothing.
  std::function<void(int)> endProcess;
  // How long a stop waits for the requests in hand.
  std::chrono::milliseconds stopBound = std::chrono::seconds(40);
  // The service manager: readiness, the watchdog's keep-alive and the status line.
  platform::Notifier* notifier = &platform::noNotifier();
  HealthSeams health;

  static Seams real();
};

// The status the udev loop ends with, for main to end the process with.
struct Exit {
  int status = 1;
};

// The service decides alone that the process ends: a Status that failed here means that start-up,
// the configuration or a provisioning exchange cannot go on (the reason logged where it arose),
// and the process ends with status 1; a stop ends it with status 0.
class Service {
 public:
  explicit Service(Seams seams = Seams::real(), std::filesystem::path workDir = ".");
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The start-up sequence after the log is open: configuration, one provisioning pass, the
  // device's own queue, the remembered peripherals, then the udev loop until a stop or a fatal
  // error. Returns the status to end the process with; it is for main to end it.
  int run();

  // Loads the record (config.hpp); a failure to bind is logged.
  Status loadEnvConfig();
  const config::Config& config() const { return config_; }

  // Provisioning (provisioning.hpp): begins a pass and drives it to its end, pausing between its
  // steps, then onboards the devices discovery held back meanwhile. A stop asked for ends it at
  // its next step or pause, without an error.
  Status checkState();
  const Provisioning& provisioning() const { return provisioning_; }
  bool isOnline() const { return seams_.canPhoneHome(probeHost_); }
  bool isActivated() const { return stageOf(config_) != Stage::Unregistered; }
  bool isConnected() const { return !config_.ConnectionString.empty(); }
  bool isAuthed() const { return stageOf(config_) == Stage::Authorised; }

  // Serving and discovery.
  void addOmbrix();
  Status addRegisteredPeripherals();
  // Onboards one device: a cash drawer ("HID") or a receipt printer ("LP"). A printer while the box
  // is not paired becomes the printer of the activation code and asks provisioning for a pass; a
  // device seen while a pass is under way waits for its end.
  Status addDevice(const std::string& vendorId, const std::string& productId, const std::string& name,
                   const std::string& deviceType);
  // Connects the monitor, sets up the termination signals, tells the service manager that the
  // service is ready, hands the devices already present to handleUdevMessage as "add" events, then
  // the monitor's events, and takes provisioning's steps as they fall due (its pauses are spent
  // waiting for events), until a fatal error or a stop. A termination signal logs "Shutting down
  // Ombrix..." and stops: no queue takes a new request, every request in hand is finished, and
  // the end comes with status 0, by the stop bound at the latest; a second signal ends the
  // process at once (Seams::endProcess).
  Exit listenUdev(const Matcher& matcher);
  // One message of the udev loop: an event is handled when the matcher takes it; an error is logged.
  Status handleUdevMessage(const Result<platform::UdevEvent>& message, const Matcher& matcher);

  // The device queue's "health" answer (health.hpp), from any thread: it reads only the queues and
  // what the last configuration load left for it, and waits on no request in hand.
  HealthState healthState() const;
  bus::Reply health() const;

  const std::optional<peripheral::ReceiptPrinter>& lineprint() const { return provisioning_.printer(); }
  const Queues& queues() const { return queues_; }

 private:
  // A device discovery saw while a provisioning pass was under way.
  struct HeldBack {
    std::string vendorId, productId, name, deviceType;
    bool printerOfThePass = false;  // the printer that asked for the pass: only attached after it
  };

  // Saves `next` as the record and, when that took, loads it back; whether it took.
  Result<bool> save(const config::Config& next);
  // Registers a peripheral not remembered yet, remembers it, and serves its queue: only online,
  // activated and paired.
  Status attach(const peripheral::Identity& identity, std::shared_ptr<const peripheral::Handler> handler);
  Status addPeripheralToConfig(const std::string& key);
  // The devices held back during the pass that just ended, in order, until one asks for a pass.
  Status onboardHeldBack();
  // Whether one more peripheral with this key ("<VendorId><ProductId>") may be remembered and served.
  bool admits(const std::string& key) const;
  // Waits `duration`, telling the watchdog between steps that the main thread lives; false when a
  // stop was asked for (at once).
  bool pause(std::chrono::milliseconds duration);
  // A termination signal, on the signal thread: the first asks for the stop, a later one ends the
  // process at once.
  void terminationSignal();
  bool stopAsked() const;
  // The stop, on the main thread: every queue stops at once and the requests in hand are
  // finished, by the bound at the latest.
  Exit stop();
  // The status line for the service manager: what the box waits for, or what it serves.
  std::string statusText() const;
  // The ids of the peripherals served as printers now.
  std::vector<std::pair<std::string, std::string>> watchedPrinters() const;

  Seams seams_;
  std::filesystem::path workDir_;
  config::Config config_;
  std::string probeHost_;  // from the settings, at every load
  Provisioning provisioning_;
  std::deque<HeldBack> heldBack_;

  // What the "health" answer needs of the configuration, copied by the main thread at every load.
  struct HealthConfig {
    std::int32_t ombrixId = 0;
    Stage stage = Stage::Unregistered;
    std::string queueType;                 // OMBRIX_QUEUE_TYPE, as the queues are declared
    std::vector<std::string> peripherals;  // the remembered keys that are served
    std::vector<std::string> secrets;      // connection string, broker password, token
  };
  mutable std::mutex healthMutex_;
  HealthConfig healthConfig_;  // guarded by healthMutex_
  const std::chrono::system_clock::time_point started_;
  const std::chrono::steady_clock::time_point startedSteady_;

  mutable std::mutex stopMutex_;
  std::condition_variable stopChanged_;
  bool stopAsked_ = false;                                  // guarded by stopMutex_
  bool stopOver_ = false;                                   // guarded by stopMutex_: over in time, or the object goes
  std::chrono::steady_clock::time_point stopDeadline_;      // guarded by stopMutex_
  std::unique_ptr<platform::UdevMonitor> monitor_;          // set once under stopMutex_, then kept
  platform::Wakeup stopWakeup_;                             // woken by the stop: ends provisioning's pauses
  std::thread bound_;                                       // ends the process at the stop's bound
  PrinterWatch printerWatch_;                               // watches the printers served; stopped first by the destructor

  Queues queues_;  // last: its servers go first, while everything their handlers use still exists
};

// Whether the key ("<VendorId><ProductId>") is among the remembered ones.
bool isRegistered(const std::string& key, const config::Config& config);

}  // namespace ombrix::core
