#include "core/service.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "bus/socket.hpp"
#include "core/device.hpp"
#include "config/envfile.hpp"
#include "platform/log.hpp"

namespace ombrix::core {
namespace {

std::string key(const peripheral::Peripheral& p) { return p.VendorId + p.ProductId; }

HealthPort healthPort(const std::optional<PrinterPort>& port, std::chrono::steady_clock::time_point now) {
  if (!port) return HealthPort{.status = std::nullopt, .ageSeconds = std::nullopt, .changedAt = std::nullopt,
                               .reason = "not read yet"};
  HealthPort out{.status = port->status, .ageSeconds = std::nullopt, .changedAt = port->changedAt, .reason = port->reason};
  if (port->readAt) out.ageSeconds = std::chrono::duration_cast<std::chrono::seconds>(now - *port->readAt).count();
  return out;
}

bool isFourHexDigits(const std::string& id) {
  return id.size() == 4 && std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); });
}

}  // namespace

bool isRegistered(const peripheral::Peripheral& p, const config::Config& config) {
  return std::find(config.Peripherals.begin(), config.Peripherals.end(), key(p)) != config.Peripherals.end();
}

Service::~Service() {
  printerWatch_.stop();  // it asks the queues which printers there are
  std::thread bound;
  {
    std::lock_guard lock(stopMutex_);
    stopOver_ = true;
    bound = std::move(bound_);
  }
  stopChanged_.notify_all();
  if (bound.joinable()) bound.join();
}

OrExit<> Service::loadEnvConfig() {
  config::loadEnvFiles({workDir_ / config::kEnvFile, workDir_ / config::kConfigFile});
  if (auto bound = config::Bind(config_, config::processEnvironment()); !bound) {
    log::Printf("Failed to load environment variable: {}\n", bound.error());
    return exitWith(1);
  }
  HealthConfig health;
  health.ombrixId = config_.OmbrixId;
  health.queueType = std::string(config::QueueTypeName(config_.QueueType));
  for (std::size_t i = 0; i < config_.Peripherals.size() && i < kMaxPeripherals; ++i)
    if (config_.Peripherals[i].size() >= 8) health.peripherals.push_back(config_.Peripherals[i]);
  health.secrets = {config_.ConnectionString, config_.Token};
  if (auto url = bus::parseUrl(config_.ConnectionString); url) health.secrets.push_back(url->password);
  std::lock_guard lock(healthMutex_);
  healthConfig_ = std::move(health);
  return {};
}

int Service::run() {
  seams_.notifier->status("starting");
  seams_.notifier->keepAlive();
  if (auto created = config::CreateConfig(workDir_); !created) {
    log::Printf("Failed to create config file: {}\n", created.error());
    return 1;
  }
  if (auto loaded = loadEnvConfig(); !loaded) return loaded.error().status;
  if (auto checked = checkState(); !checked) return checked.error().status;
  auto matcher = getUdevMatcher();
  if (!matcher) {
    log::Println(matcher.error());
    return 1;
  }
  addOmbrix();
  if (auto added = addRegisteredPeripherals(); !added) return added.error().status;
  return listenUdev(*matcher).status;
}

// ---- provisioning -------------------------------------------------------------------------

OrExit<> Service::checkState() {
  while (!isOnline()) {
    log::Println("No internet connection");
    seams_.notifier->status("waiting for the network");
    if (auto paused = pause(std::chrono::seconds(3)); !paused) return paused;
  }
  seams_.notifier->keepAlive();
  if (isOnline() && !isActivated()) {
    if (auto activated = activateOmbrix(); !activated) return std::unexpected(activated.error());
  }
  seams_.notifier->keepAlive();
  if (isOnline() && isActivated() && !isConnected() && lineprint_.CanPrint) {
    seams_.notifier->status("printing activation code " + config_.ActivationCode);
    lineprint_.PrintActivationCode(config_.ActivationCode);
    if (auto connected = awaitConnection(); !connected) return connected;
  }
  seams_.notifier->keepAlive();
  if (isOnline() && isActivated() && isConnected() && !isAuthed()) return fetchToken();
  return {};
}

OrExit<bool> Service::activateOmbrix() {
  if (!isOnline()) return false;
  auto registered = seams_.registerOmbrix(config_);
  if (!registered) return false;
  if (registered->ActivationCode.empty()) return false;
  // A new identity always comes with an empty connection string; peripherals and token stay.
  if (config::WriteConfig(registered->DeviceIdentifier, registered->ActivationCode,
                          std::to_string(registered->OmbrixId), "", config_.Peripherals, config_.Token, workDir_)) {
    if (auto loaded = loadEnvConfig(); !loaded) return std::unexpected(loaded.error());
  }
  return true;
}

OrExit<> Service::awaitConnection() {
  for (;;) {
    if (stopAsked()) return exitWith(0);
    if (auto loaded = loadEnvConfig(); !loaded) return loaded;
    seams_.notifier->status("waiting for the store to attach code " + config_.ActivationCode);
    seams_.notifier->keepAlive();
    auto connection = seams_.pollingConnectionString(config_);
    if (!connection) return std::unexpected(connection.error());
    // A failed save (a full disk) waits like an empty answer: the next poll would fail alike.
    if (*connection && config::WriteConfig(config_.Identifier, config_.ActivationCode,
                                           std::to_string(config_.OmbrixId), **connection, config_.Peripherals,
                                           config_.Token, workDir_))
      return loadEnvConfig();
    if (auto paused = pause(std::chrono::seconds(10)); !paused) return paused;
  }
}

OrExit<> Service::fetchToken() {
  auto token = seams_.ombrixToken(config_);
  if (!token) return std::unexpected(token.error());
  if (config::WriteConfig(config_.Identifier, config_.ActivationCode, std::to_string(config_.OmbrixId),
                          config_.ConnectionString, config_.Peripherals, *token, workDir_))
    return loadEnvConfig();
  return {};
}

OrExit<> Service::pause(std::chrono::milliseconds duration) {
  // Whole when the service manager keeps no watchdog.
  const auto step = seams_.notifier->keepAliveInterval().value_or(duration);
  while (duration > std::chrono::milliseconds::zero()) {
    if (stopAsked()) return exitWith(0);
    seams_.notifier->keepAlive();
    auto slept = std::min(step, duration);
    seams_.clock->sleepUnlessWoken(slept, stopWakeup_);
    duration -= slept;
  }
  seams_.notifier->keepAlive();
  if (stopAsked()) return exitWith(0);
  return {};
}

// ---- serving and discovery ----------------------------------------------------------------

// Once per process, as soon as the device has its connection string: at start, after the
// provisioning pass that obtained it (a printer's "add"), or at a later turn of the udev loop when
// the probe failed before.
void Service::addOmbrix() {
  if (config_.Identifier.empty() || config_.ConnectionString.empty()) return;
  if (queues_.holds(config::GetQueue(config_), QueueKind::Device)) return;
  if (!isOnline()) return;
  // Its answers take no device and no spooler: the handler runs on the connection's thread.
  bus::ServerOptions options;
  options.onConnectionThread = true;
  options.quorum = config_.QueueType == config::QueueType::Quorum;
  queues_.serve(config_.ConnectionString, config::GetQueue(config_),
                bus::Handler([this](const std::string& request) { return DeviceAction(request, [this] { return health(); }); }),
                std::move(options));
}

OrExit<> Service::addRegisteredPeripherals() {
  const std::vector<std::string> remembered = config_.Peripherals;
  for (const auto& entry : remembered) {
    if (entry.size() < 8) {
      log::Printf("Skipping remembered peripheral \"{}\": not a vendor and product id", log::Escaped(entry));
      continue;
    }
    std::string vendorId = entry.substr(0, 4);
    std::string productId = entry.substr(4, 4);
    seams_.notifier->keepAlive();
    std::string deviceType = seams_.findDeviceInfo(vendorId, productId) ? "HID" : "LP";
    if (auto added = addDevice(vendorId, productId, "", deviceType, ""); !added) return added;
  }
  return {};
}

bool Service::admits(const std::string& key) const {
  const auto& remembered = config_.Peripherals;
  auto at = std::find(remembered.begin(), remembered.end(), key);
  // Entries past the bound (a file from before it) stay unserved like new ones.
  if (at != remembered.end()) return static_cast<std::size_t>(at - remembered.begin()) < kMaxPeripherals;
  // A peripheral served but not remembered (its save failed) counts as well.
  return remembered.size() < kMaxPeripherals && queues_.peripherals() < kMaxPeripherals;
}

OrExit<> Service::addDevice(const std::string& vendorId, const std::string& productId, const std::string& name,
                        const std::string& deviceType, const std::string& devName) {
  const bool drawer = deviceType == "HID";
  if (!drawer && deviceType != "LP") {
    // udev's texts come from the device: escaped, so that none can forge a log line.
    log::Printf("Ignoring device {}:{}: device type \"{}\" is neither HID nor LP", log::Escaped(vendorId),
                log::Escaped(productId), log::Escaped(deviceType));
    return {};
  }
  // hidapi detaches and re-attaches a drawer's kernel driver around every open, so each drawer
  // request brings a remove and an add: a device held already as the same kind must cost nothing.
  if (queues_.holds(fmt::format("{}-{}-{}", config_.OmbrixId, vendorId, productId),
                    drawer ? QueueKind::CashDrawer : QueueKind::Printer))
    return {};
  if (!admits(vendorId + productId)) {
    log::Printf("Too many peripherals, ignoring {}:{}", log::Escaped(vendorId), log::Escaped(productId));
    return {};
  }

  peripheral::Peripheral p;
  p.seams = seams_.peripherals;
  if (drawer) {
    if (auto set = p.SetDeviceHID(config_.OmbrixId, vendorId, productId, name, devName); !set) {
      log::Println(set.error());
      return {};
    }
  } else {
    // The ids become the spooler queue's name and the remembered key, which the next start
    // splits into two ids of four characters.
    if (!isFourHexDigits(vendorId) || !isFourHexDigits(productId)) {
      log::Printf("Ignoring line printer \"{}\" \"{}\": ids are not four hexadecimal digits", log::Escaped(vendorId),
                  log::Escaped(productId));
      return {};
    }
    p.SetDeviceLP(config_.OmbrixId, vendorId, productId, name);
    if (!isConnected()) {
      lineprint_ = p;
      if (auto checked = checkState(); !checked) return checked;
      addOmbrix();
      // The record was made before provisioning could issue the device's id; the printer is
      // registered and served under the id the device has now.
      p.SetDeviceLP(config_.OmbrixId, vendorId, productId, name);
    }
  }

  if (!(isOnline() && isActivated() && isConnected())) return {};
  if (!isRegistered(p, config_)) {
    auto registered = seams_.registerDevice(p, config_);
    if (!registered) return std::unexpected(registered.error());
    if (!*registered) {
      log::Println(registered->error());
      return {};
    }
    if (auto remembered = addPeripheralToConfig(p); !remembered) return remembered;
  }
  // Served already with a record of the other kind: the queue switches to this one.
  // A peripheral's handled requests are kept on disk too, so that a redelivery after a restart is
  // not printed or opened again; "version" on the device's own queue has no effect to guard.
  const std::string queue = p.GetQueue();
  bus::ServerOptions options;
  options.memoryFile = workDir_ / ("handled-" + queue);
  options.quorum = config_.QueueType == config::QueueType::Quorum;
  queues_.serve(config_.ConnectionString, queue, p, std::move(options));
  return {};
}

OrExit<> Service::addPeripheralToConfig(const peripheral::Peripheral& p) {
  std::vector<std::string> peripherals = config_.Peripherals;
  peripherals.push_back(key(p));
  if (config::WriteConfig(config_.Identifier, config_.ActivationCode, std::to_string(config_.OmbrixId),
                          config_.ConnectionString, peripherals, config_.Token, workDir_))
    return loadEnvConfig();
  return {};
}

Exit Service::listenUdev(const Matcher& matcher) {
  log::Println("Monitoring UEvent kernel message to user-space...");
  auto monitor = seams_.connectUdev();
  if (!monitor) {
    log::Println("Unable to connect to Netlink Kobject UEvent socket");
    return Exit{1};
  }
  {
    std::lock_guard lock(stopMutex_);
    monitor_ = std::move(*monitor);
  }
  seams_.onTerminationSignal([this](int) { terminationSignal(); });
  // Ready once events are queued for the loop: provisioning that waits for a store later is
  // progress, shown in the status line, and every event meanwhile waits in the socket.
  seams_.notifier->ready();

  // A step that cannot go on ends the loop with its status; a stop asked for meanwhile (which
  // ends provisioning's waits) is carried out first.
  auto ended = [this](const Exit& exit) { return stopAsked() ? stop() : exit; };

  // Devices plugged in before this start (or during a restart) are handled as if just added. A
  // device added since the monitor was connected shows in both; its first "add" from the monitor
  // is then skipped, while any other action for it means it came and went, and ends the skip.
  std::set<std::string> enumerated;
  if (auto present = monitor_->present("DEVICETYPE"); present) {
    for (auto& event : *present) {
      if (stopAsked()) return stop();
      seams_.notifier->keepAlive();
      enumerated.insert(event.devpath);
      if (auto handled = handleUdevMessage(std::move(event), matcher); !handled) return ended(handled.error());
    }
  } else {
    log::Println("Unable to list the devices present:", present.error());
  }

  const auto wake = seams_.notifier->keepAliveInterval().value_or(std::chrono::hours(24));
  for (;;) {
    if (stopAsked()) return stop();
    addOmbrix();
    seams_.notifier->status(statusText());
    seams_.notifier->keepAlive();
    auto message = monitor_->receiveFor(wake);
    if (stopAsked()) return stop();
    if (message && !*message) continue;
    if (message && enumerated.erase((*message)->devpath) != 0 && (*message)->action == "add") continue;
    auto handled = handleUdevMessage(message ? Result<platform::UdevEvent>(std::move(**message))
                                             : Result<platform::UdevEvent>(fail(message.error())),
                                     matcher);
    if (!handled) return ended(handled.error());
  }
}

void Service::terminationSignal() {
  std::unique_lock lock(stopMutex_);
  if (stopAsked_) {
    lock.unlock();
    if (seams_.endProcess) seams_.endProcess(0);
    return;
  }
  stopAsked_ = true;
  stopDeadline_ = std::chrono::steady_clock::now() + seams_.stopBound;
  log::Println("Shutting down Ombrix...");
  if (monitor_) monitor_->interrupt();
  stopWakeup_.wake();
  // The main thread may be held up (a print of the activation code, a request to the back
  // office); the bound holds all the same.
  bound_ = std::thread([this] {
    std::unique_lock wait(stopMutex_);
    if (stopChanged_.wait_until(wait, stopDeadline_, [this] { return stopOver_; })) return;
    wait.unlock();
    if (seams_.endProcess) seams_.endProcess(0);
  });
}

bool Service::stopAsked() const {
  std::lock_guard lock(stopMutex_);
  return stopAsked_;
}

Exit Service::stop() {
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard lock(stopMutex_);
    deadline = stopDeadline_;
  }
  if (queues_.stop(deadline)) {
    std::lock_guard lock(stopMutex_);
    stopOver_ = true;
  }
  stopChanged_.notify_all();
  return Exit{0};
}

std::string Service::statusText() const {
  if (!isActivated()) return "not registered with the back office; waiting for a receipt printer";
  if (!isConnected()) return "waiting for a receipt printer to print activation code " + config_.ActivationCode;
  const auto served = queues_.served();
  std::string text = fmt::format("serving {} queue{}", served, served == 1 ? "" : "s");
  for (const auto& [queue, reason] : queues_.waiting()) text += fmt::format("; {} waits: {}", queue, reason);
  return text;
}

std::vector<std::pair<std::string, std::string>> Service::watchedPrinters() const {
  std::vector<std::pair<std::string, std::string>> printers;
  for (const auto& view : queues_.views())
    if (view.kind == QueueKind::Printer) printers.emplace_back(view.vendorId, view.productId);
  return printers;
}

HealthState Service::healthState() const {
  HealthState state;
  {
    std::lock_guard lock(healthMutex_);
    state.ombrixId = healthConfig_.ombrixId;
    state.queueType = healthConfig_.queueType;
    state.secrets = healthConfig_.secrets;
    for (const auto& key : healthConfig_.peripherals) state.peripherals.push_back({.key = key});
  }
  state.version = std::string(version);
  if (state.version.ends_with('\n')) state.version.pop_back();
  state.started = started_;
  state.uptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(seams_.clock->steadyNow() - startedSteady_).count();
  const auto& h = seams_.health;
  const Error unknown("cannot tell here");
  state.clockSynchronised = h.clockSynchronised ? h.clockSynchronised() : fail(unknown);
  if (h.freeBytes) state.freeBytes = h.freeBytes(workDir_);
  if (h.residentBytes) state.residentBytes = h.residentBytes();

  const auto views = queues_.views();
  for (const auto& view : views) state.queues.push_back(view.health);
  // Once the spooler gave no answer in time, the other printers are not asked: the whole answer
  // waits for it once at most.
  std::optional<Error> spoolerDown;
  for (auto& p : state.peripherals) {
    const std::string vendorId = p.key.substr(0, 4), productId = p.key.substr(4, 4);
    for (const auto& view : views)
      if (view.kind && *view.kind != QueueKind::Device && view.vendorId == vendorId && view.productId == productId)
        p.kind = *view.kind == QueueKind::CashDrawer ? HealthPeripheral::Kind::Drawer : HealthPeripheral::Kind::Printer;
    Result<std::optional<std::filesystem::path>> node = h.usbNode ? h.usbNode(vendorId, productId) : fail(unknown);
    if (node) p.present = node->has_value();
    else p.present = fail(node.error());
    if (p.kind == HealthPeripheral::Kind::Printer) {
      if (spoolerDown) p.spoolerQueue = fail(*spoolerDown);
      else if (!h.spoolerQueue) p.spoolerQueue = fail(unknown);
      else if (p.spoolerQueue = h.spoolerQueue(vendorId + "-" + productId); !p.spoolerQueue)
        spoolerDown = p.spoolerQueue.error();
      if (h.printerPort) p.port = healthPort(printerWatch_.port(vendorId, productId), seams_.clock->steadyNow());
    } else if (p.kind == HealthPeripheral::Kind::Drawer) {
      if (!node) p.nodeOpens = fail(node.error());
      else if (!*node) p.nodeOpens = fail("not plugged in");
      else p.nodeOpens = h.canOpen ? h.canOpen(**node) : fail(unknown);
    }
  }
  return state;
}

bus::Reply Service::health() const {
  bus::Reply reply{HealthJson(healthState()), std::nullopt};
  reply.contentType = "application/json";
  return reply;
}

OrExit<> Service::handleUdevMessage(const Result<platform::UdevEvent>& message, const Matcher& matcher) {
  if (!message) {
    log::Println("error in netlink.Matcher udev detection:", message.error());
    return {};
  }
  const auto& event = *message;
  if (!matcher.matches(event)) return {};
  std::string name = fmt::format("{} - {}", event.property("MANUFACTURER"), event.property("PRODUCT"));
  if (event.action != "add") return {};
  return addDevice(event.property("VENDORID"), event.property("PRODUCTID"), name, event.property("DEVICETYPE"),
                   event.property("DEVNAME"));
}

}  // namespace ombrix::core
