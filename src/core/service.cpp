#include "core/service.hpp"

#include <algorithm>
#include <set>

#include "peripheral/drawer.hpp"
#include "platform/hex.hpp"
#include "platform/log.hpp"

namespace ombrix::core {

namespace {

HealthPort healthPort(const std::optional<PrinterPort>& port, std::chrono::steady_clock::time_point now) {
  if (!port) return HealthPort{.status = std::nullopt, .ageSeconds = std::nullopt, .changedAt = std::nullopt,
                               .reason = "not read yet"};
  HealthPort out{.status = port->status, .ageSeconds = std::nullopt, .changedAt = port->changedAt, .reason = port->reason};
  if (port->readAt) out.ageSeconds = std::chrono::duration_cast<std::chrono::seconds>(now - *port->readAt).count();
  return out;
}

}  // namespace

bool isRegistered(const std::string& key, const config::Config& config) {
  return std::find(config.Peripherals.begin(), config.Peripherals.end(), key) != config.Peripherals.end();
}

Service::Service(Seams seams, std::filesystem::path workDir)
    : seams_(std::move(seams)),
      workDir_(std::move(workDir)),
      provisioning_(
          ProvisioningSeams{
              .online = [this] { return isOnline(); },
              .registerOmbrix = [this](const config::Config& c) { return seams_.registerOmbrix(c); },
              .pollConnectionString = [this](const config::Config& c) { return seams_.pollingConnectionString(c); },
              .fetchToken = [this](const config::Config& c) { return seams_.ombrixToken(c); },
              .reload = [this] { return loadEnvConfig(); },
              .save = [this](const config::Config& next) { return save(next); },
              .status = [this](std::string_view text) { seams_.notifier->status(text); },
          },
          config_),
      started_(seams_.clock->now()),
      startedSteady_(seams_.clock->steadyNow()),
      printerWatch_(seams_.health.printerPort, [this] { return watchedPrinters(); }, *seams_.clock),
      queues_(seams_.startServer, *seams_.clock) {
  if (seams_.health.printerPort) printerWatch_.start();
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

Status Service::loadEnvConfig() {
  const auto settings = config::settingsIn(workDir_);
  probeHost_ = probeHost(settings);
  if (auto bound = config::Bind(config_, settings); !bound) {
    log::Printf("Failed to load environment variable: {}\n", bound.error());
    return bound;
  }
  HealthConfig health;
  health.ombrixId = config_.OmbrixId;
  health.stage = stageOf(config_);
  health.peripherals = servedPeripherals(config_);
  health.secrets = secretsOf(config_);
  health.queueType = std::string(config::QueueTypeName(config_.QueueType));
  std::lock_guard lock(healthMutex_);
  healthConfig_ = std::move(health);
  return {};
}

Result<bool> Service::save(const config::Config& next) {
  // A reload follows only a save that took: a failed one is logged and changes nothing.
  if (!config::WriteConfig(next, workDir_)) return false;
  if (auto loaded = loadEnvConfig(); !loaded) return std::unexpected(loaded.error());
  return true;
}

int Service::run() {
  seams_.notifier->status("starting");
  seams_.notifier->keepAlive();
  if (auto created = config::CreateConfig(workDir_); !created) {
    log::Printf("Failed to create config file: {}\n", created.error());
    return 1;
  }
  if (!loadEnvConfig()) return 1;
  if (!checkState()) return 1;
  auto matcher = getUdevMatcher();
  if (!addRegisteredPeripherals()) return 1;
  // A remembered printer on a box not paired yet asked for a pass: it runs before the udev loop,
  // as at every start.
  if (provisioning_.passUnderWay() && !checkState()) return 1;
  return listenUdev(matcher).status;
}

// ---- provisioning -------------------------------------------------------------------------

Status Service::checkState() {
  provisioning_.startPass();
  while (provisioning_.passUnderWay()) {
    if (stopAsked()) return {};
    auto next = provisioning_.step();
    if (!next) return fail(next.error());
    seams_.notifier->keepAlive();
    if (next->pause > std::chrono::milliseconds::zero() && !pause(next->pause)) return {};
  }
  addOmbrix();
  return onboardHeldBack();
}

bool Service::pause(std::chrono::milliseconds duration) {
  // Whole when the service manager keeps no watchdog.
  const auto step = seams_.notifier->keepAliveInterval().value_or(duration);
  while (duration > std::chrono::milliseconds::zero()) {
    if (stopAsked()) return false;
    seams_.notifier->keepAlive();
    auto slept = std::min(step, duration);
    seams_.clock->sleepUnlessWoken(slept, stopWakeup_);
    duration -= slept;
  }
  seams_.notifier->keepAlive();
  return !stopAsked();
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
                std::make_shared<DeviceHandler>([this] { return health(); }), std::move(options));
}

Status Service::addRegisteredPeripherals() {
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
    if (auto added = addDevice(vendorId, productId, "", deviceType); !added) return added;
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

Status Service::addDevice(const std::string& vendorId, const std::string& productId, const std::string& name,
                          const std::string& deviceType) {
  // A pass under way may change the box's id and pairing: what it finds waits for the pass's end.
  if (provisioning_.passUnderWay()) {
    heldBack_.push_back({vendorId, productId, name, deviceType});
    return {};
  }
  const bool drawer = deviceType == "HID";
  if (!drawer && deviceType != "LP") {
    // udev's texts come from the device: escaped, so that none can forge a log line.
    log::Printf("Ignoring device {}:{}: device type \"{}\" is neither HID nor LP", log::Escaped(vendorId),
                log::Escaped(productId), log::Escaped(deviceType));
    return {};
  }
  const peripheral::Identity identity{config_.OmbrixId, vendorId, productId, name};
  // hidapi detaches and re-attaches a drawer's kernel driver around every open, so each drawer
  // request brings a remove and an add: a device held already as the same kind must cost nothing.
  if (queues_.holds(identity.queue(), drawer ? QueueKind::CashDrawer : QueueKind::Printer)) return {};
  if (!admits(identity.key())) {
    log::Printf("Too many peripherals, ignoring {}:{}", log::Escaped(vendorId), log::Escaped(productId));
    return {};
  }

  if (drawer) {
    auto cashDrawer = peripheral::SetDeviceHID(identity, seams_.peripherals);
    if (!cashDrawer) {
      log::Println(cashDrawer.error());
      return {};
    }
    return attach(identity, std::make_shared<peripheral::CashDrawer>(std::move(*cashDrawer)));
  }
  // The ids become the spooler queue's name and the remembered key, which the next start splits
  // into two ids of four characters.
  auto fourHexDigits = [](const std::string& id) { return id.size() == 4 && platform::isHex(id); };
  if (!fourHexDigits(vendorId) || !fourHexDigits(productId)) {
    log::Printf("Ignoring line printer \"{}\" \"{}\": ids are not four hexadecimal digits", log::Escaped(vendorId),
                log::Escaped(productId));
    return {};
  }
  if (!isConnected()) {
    provisioning_.usePrinter(peripheral::ReceiptPrinter(identity, seams_.peripherals));
    provisioning_.startPass();
    heldBack_.push_front({vendorId, productId, name, deviceType, true});
    return {};
  }
  return attach(identity, std::make_shared<peripheral::ReceiptPrinter>(identity, seams_.peripherals));
}

Status Service::onboardHeldBack() {
  while (!heldBack_.empty() && !provisioning_.passUnderWay()) {
    HeldBack device = std::move(heldBack_.front());
    heldBack_.pop_front();
    if (!device.printerOfThePass) {
      if (auto added = addDevice(device.vendorId, device.productId, device.name, device.deviceType); !added)
        return added;
      continue;
    }
    // Found before provisioning could issue the box's id: registered and served under the id the
    // box has now.
    const peripheral::Identity identity{config_.OmbrixId, device.vendorId, device.productId, device.name};
    if (auto attached = attach(identity, std::make_shared<peripheral::ReceiptPrinter>(identity, seams_.peripherals));
        !attached)
      return attached;
  }
  return {};
}

Status Service::attach(const peripheral::Identity& identity, std::shared_ptr<const peripheral::Handler> handler) {
  if (!(isOnline() && isActivated() && isConnected())) return {};
  if (!isRegistered(identity.key(), config_)) {
    const bool drawer = handler->kind() == QueueKind::CashDrawer;
    auto registered = seams_.registerDevice(
        {identity.queue(), identity.name, drawer ? "cash_drawer" : "receipt_printer"}, config_);
    if (!registered) {
      log::Println(registered.error());
      return {};
    }
    if (auto remembered = addPeripheralToConfig(identity.key()); !remembered) return remembered;
  }
  // Served already with a handler of the other kind: the queue switches to this one.
  // A peripheral's handled requests are kept on disk too, so that a redelivery after a restart is
  // not printed or opened again; "version" on the device's own queue has no effect to guard.
  const std::string queue = identity.queue();
  bus::ServerOptions options;
  options.memoryFile = workDir_ / ("handled-" + queue);
  options.quorum = config_.QueueType == config::QueueType::Quorum;
  queues_.serve(config_.ConnectionString, queue, std::move(handler), std::move(options));
  return {};
}

Status Service::addPeripheralToConfig(const std::string& key) {
  config::Config next = config_;
  next.Peripherals.push_back(key);
  if (auto saved = save(next); !saved) return fail(saved.error());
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
  // progress, shown in the status line.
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
      if (!handleUdevMessage(std::move(event), matcher)) return ended(Exit{1});
    }
  } else {
    log::Println("Unable to list the devices present:", present.error());
  }

  const auto wake = seams_.notifier->keepAliveInterval().value_or(std::chrono::hours(24));
  // Provisioning's next step falls due then; its pauses are spent waiting for events.
  auto due = seams_.clock->steadyNow();
  for (;;) {
    if (stopAsked()) return stop();
    if (provisioning_.passUnderWay() && seams_.clock->steadyNow() >= due) {
      auto next = provisioning_.step();
      if (!next) return ended(Exit{1});
      seams_.notifier->keepAlive();
      due = seams_.clock->steadyNow() + next->pause;
      if (!provisioning_.passUnderWay()) {
        addOmbrix();
        if (auto onboarded = onboardHeldBack(); !onboarded) return ended(Exit{1});
      }
      continue;
    }
    addOmbrix();
    seams_.notifier->status(statusText());
    seams_.notifier->keepAlive();
    auto timeout = wake;
    if (provisioning_.passUnderWay())
      timeout = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(due - seams_.clock->steadyNow()),
                           std::chrono::milliseconds::zero(), wake);
    auto message = monitor_->receiveFor(timeout);
    if (stopAsked()) return stop();
    if (message && !*message) continue;
    if (message && enumerated.erase((*message)->devpath) != 0 && (*message)->action == "add") continue;
    auto handled = handleUdevMessage(message ? Result<platform::UdevEvent>(std::move(**message))
                                             : Result<platform::UdevEvent>(fail(message.error())),
                                     matcher);
    if (!handled) return ended(Exit{1});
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
  if (auto provisioning = provisioning_.statusText()) return *provisioning;
  const auto served = queues_.served();
  std::string text = fmt::format("serving {} queue{}", served, served == 1 ? "" : "s");
  for (const auto& [queue, reason] : queues_.waiting()) text += fmt::format("; {} waits: {}", queue, reason);
  return text;
}

std::vector<std::pair<std::string, std::string>> Service::watchedPrinters() const {
  std::int32_t ombrixId = 0;
  std::vector<std::string> served;
  {
    std::lock_guard lock(healthMutex_);
    ombrixId = healthConfig_.ombrixId;
    served = healthConfig_.peripherals;
  }
  // A view names its queue only; the ids are those of the served peripheral with that queue.
  std::vector<std::pair<std::string, std::string>> printers;
  for (const auto& view : queues_.views()) {
    if (view.kind != QueueKind::Printer) continue;
    for (const auto& key : served) {
      const peripheral::Identity identity{ombrixId, key.substr(0, 4), key.substr(4, 4), ""};
      if (identity.queue() == view.health.name) printers.emplace_back(identity.vendorId, identity.productId);
    }
  }
  return printers;
}

HealthState Service::healthState() const {
  HealthState state;
  {
    std::lock_guard lock(healthMutex_);
    state.ombrixId = healthConfig_.ombrixId;
    state.provisioning = std::string(nameOf(healthConfig_.stage));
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
    const std::string queue = peripheral::Identity{state.ombrixId, vendorId, productId, ""}.queue();
    for (const auto& view : views)
      if (view.health.name == queue && view.kind != QueueKind::Device)
        p.kind = view.kind == QueueKind::CashDrawer ? HealthPeripheral::Kind::Drawer : HealthPeripheral::Kind::Printer;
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

Status Service::handleUdevMessage(const Result<platform::UdevEvent>& message, const Matcher& matcher) {
  if (!message) {
    log::Println("error in netlink.Matcher udev detection:", message.error());
    return {};
  }
  const auto& event = *message;
  if (!matcher.matches(event)) return {};
  std::string name = fmt::format("{} - {}", event.property("MANUFACTURER"), event.property("PRODUCT"));
  return addDevice(event.property("VENDORID"), event.property("PRODUCTID"), name, event.property("DEVICETYPE"));
}

}  // namespace ombrix::core
