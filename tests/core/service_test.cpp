// The service's provisioning and discovery logic with every outside party replaced by a fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/service.hpp"
#include "platform/log.hpp"
#include "support/captured_log.hpp"
#include "support/fakes.hpp"
#include "support/notifier.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class RecordingClock final : public platform::Clock {
 public:
  std::chrono::system_clock::time_point now() override {
    return std::chrono::system_clock::time_point{} + std::chrono::milliseconds(++ticks_);
  }
  // Steady time passes by the sleeps only.
  std::chrono::steady_clock::time_point steadyNow() override {
    return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(slept_.load());
  }
  void sleepFor(std::chrono::milliseconds d) override {
    slept_ += d.count();
    sleeps.push_back(d);
    if (journal) journal->push_back("sleep");
    if (onSleep) onSleep();
  }
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string>* journal = nullptr;
  std::function<void()> onSleep;

 private:
  int ticks_ = 0;
  std::atomic<std::int64_t> slept_{0};  // read by the queue threads too
};

// lpr stand-in: records each job's printer and bytes.
class FakeSpooler final : public platform::ProcessRunner {
 public:
  Result<platform::ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) override {
    if (program != "lpr" || args.size() != 3) return fail("unexpected program " + program);
    {
      std::unique_lock lock(mutex);
      ++running;
      changed.notify_all();
      changed.wait(lock, [&] { return !held; });
    }
    jobs.emplace_back(args[1], testing::readFile(args[2]));
    platform::ProcessOutput out;
    out.exitStatus = 0;
    return out;
  }
  std::vector<std::pair<std::string, std::string>> jobs;
  // While `held`, a job waits before it is taken; `running` counts the jobs begun.
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  int running = 0;
};

// The starts of queue servers, made on the service's queue threads; each one succeeds.
class FakeStarts {
 public:
  struct Start {
    std::string host, queue;
    bus::Handler action;
    std::function<void(const std::optional<Error>&)> subscription;
    std::function<void(const bus::Outcome&)> handled;
  };
  Result<std::unique_ptr<bus::Server>> start(const std::string& host, const std::string& queue, bus::Handler action,
                                             const bus::ServerOptions& options) {
    {
      std::lock_guard lock(mutex_);
      starts_.push_back({host, queue, std::move(action), options.subscription, options.handled});
    }
    started_.notify_all();
    return std::unique_ptr<bus::Server>();
  }
  // The starts once there are `count` of them (at most 10 s), by queue name.
  std::vector<Start> await(std::size_t count) const {
    std::unique_lock lock(mutex_);
    started_.wait_for(lock, std::chrono::seconds(10), [&] { return starts_.size() >= count; });
    auto starts = starts_;
    std::sort(starts.begin(), starts.end(), [](auto& a, auto& b) { return a.queue < b.queue; });
    return starts;
  }
  std::vector<std::string> queues(std::size_t count) const {
    std::vector<std::string> q;
    for (auto& s : await(count)) q.push_back(s.queue);
    return q;
  }
  Start of(const std::string& queue) const {
    std::unique_lock lock(mutex_);
    started_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::any_of(starts_.begin(), starts_.end(), [&](auto& s) { return s.queue == queue; });
    });
    for (auto& s : starts_)
      if (s.queue == queue) return s;
    return {};
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return starts_.size();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable started_;
  std::vector<Start> starts_;
};

// Devices present and events queued; it writes what it is asked into `journal`. When the events
// run out it throws Drained, which is how a test leaves a loop that does not stop (or, given a
// clock, a wait short of a day passes on that clock). An event with
// the action "signal" is not one: it has `signal` called instead, as by a termination signal
// arriving while the loop waits. Once interrupted, it gives nothing.
class FakeMonitor final : public platform::UdevMonitor {
 public:
  struct Drained {};
  FakeMonitor(std::vector<platform::UdevEvent> present, std::deque<platform::UdevEvent> events,
              std::vector<std::string>& journal, std::function<void()> signal, platform::Clock* clock = nullptr)
      : present_(std::move(present)),
        events_(std::move(events)),
        journal_(journal),
        signal_(std::move(signal)),
        clock_(clock) {}

  Result<std::optional<platform::UdevEvent>> receiveFor(std::chrono::milliseconds timeout) override {
    journal_.push_back(fmt::format("receive {}", timeout.count()));
    if (interrupted_) return std::nullopt;
    if (events_.empty() && clock_ != nullptr && timeout < std::chrono::hours(24)) {
      clock_->sleepFor(timeout);
      return std::nullopt;
    }
    if (events_.empty()) throw Drained{};
    auto event = std::move(events_.front());
    events_.pop_front();
    if (event.action == "signal") {
      signal_();
      return std::nullopt;
    }
    return event;
  }
  void interrupt() override {
    journal_.push_back("interrupt");
    interrupted_ = true;
  }
  Result<std::vector<platform::UdevEvent>> present(const std::string& property) override {
    journal_.push_back("present " + property);
    return present_;
  }

 private:
  std::vector<platform::UdevEvent> present_;
  std::deque<platform::UdevEvent> events_;
  std::vector<std::string>& journal_;
  std::function<void()> signal_;
  platform::Clock* clock_;  // with one, a wait short of a day without an event passes on it
  bool interrupted_ = false;  // only the tests' own thread signals
};

platform::UdevEvent udevEvent(std::string action, std::string devpath, std::string type, std::string vendor,
                              std::string product) {
  return {std::move(action), std::move(devpath),
          {{"DEVICETYPE", std::move(type)}, {"VENDORID", std::move(vendor)}, {"PRODUCTID", std::move(product)}}};
}

// A poll answer that stands for a transport failure: the service ends with status 1.
constexpr const char* kPollFails = "<fails>";

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write(".env", "OMBRIX_CORE_API_URL=http://127.0.0.1:9/api\n");
    ASSERT_TRUE(config::CreateConfig(dir.path()));
    service = std::make_unique<Service>(seams(), dir.path());
    service->loadEnvConfig();
  }

  // The fakes below, behind the service's seams.
  Seams seams() {
    Seams s;
    s.canPhoneHome = [this](const std::string& host) {
      probedHost = host;
      ++probes;
      if (online.empty()) return true;
      bool o = online.front();
      online.pop_front();
      return o;
    };
    s.clock = &clock;
    s.registerOmbrix = [this](const config::Config&) -> Result<backoffice::OmbrixAutoRegisterResponse> {
      ++registrations;
      return registerAnswer;
    };
    s.pollingConnectionString = [this](const config::Config& c) -> Result<std::optional<std::string>> {
      polledWith.push_back(c);
      if (pollAnswers.empty()) return std::nullopt;
      auto a = pollAnswers.front();
      pollAnswers.pop_front();
      if (a == kPollFails) return fail("POST: connection refused");
      if (a.empty()) return std::nullopt;
      return a;
    };
    s.ombrixToken = [this](const config::Config&) -> Result<std::string> { return token; };
    s.registerDevice = [this](const backoffice::PeripheralRegistration& p, const config::Config& c) -> Status {
      registeredDevices.push_back(p.identifier + "@" + std::to_string(c.OmbrixId));
      return registerDeviceResult;
    };
    s.findDeviceInfo = [this](const std::string& v, const std::string& p) -> Result<peripheral::HidDeviceInfo> {
      return peripheral::FindDeviceInfo(v, p, hid);
    };
    s.peripherals.hid = &hid;
    s.peripherals.processes = &spooler;
    s.peripherals.clock = &clock;
    s.peripherals.printDir = dir.path();
    s.startServer = [this](const std::string& host, const std::string& queue, bus::Handler action,
                           const bus::ServerOptions& options) {
      return starts.start(host, queue, std::move(action), options);
    };
    s.notifier = &notifier;
    s.connectUdev = [this]() -> Result<std::unique_ptr<platform::UdevMonitor>> {
      notifier.told.push_back("connect");
      return std::make_unique<FakeMonitor>(presentDevices, events, notifier.told, [this] { signal(); },
                                           passTime ? &clock : nullptr);
    };
    s.onTerminationSignal = [this](std::function<void(int)> handler) { signalHandler = std::move(handler); };
    s.endProcess = [this](int status) {
      std::lock_guard lock(endedMutex);
      ended.push_back(status);
      endedChanged.notify_all();
    };
    s.stopBound = stopBound;
    return s;
  }
  
  void writeState(const std::string& id, const std::string& code, int ombrixId, const std::string& connection,
                  std::vector<std::string> peripherals, const std::string& tok) {
    config::Config record;
    record.ConnectionString = connection;
    record.OmbrixId = ombrixId;
    record.Identifier = id;
    record.ActivationCode = code;
    record.Peripherals = std::move(peripherals);
    record.Token = tok;
    ASSERT_TRUE(config::WriteConfig(record, dir.path()));
    service->loadEnvConfig();
  }
  bool held(const std::string& queue) const { return service->queues().state(queue).has_value(); }
  // A termination signal, as the signal thread hands it over.
  void signal() {
    ASSERT_TRUE(signalHandler) << "signals are not handled yet";
    signalHandler(SIGTERM);
  }
  // The statuses the process was ended with at once, once there are `count` of them (at most 10 s).
  std::vector<int> endedAtOnce(std::size_t count) {
    std::unique_lock lock(endedMutex);
    endedChanged.wait_for(lock, std::chrono::seconds(10), [&] { return ended.size() >= count; });
    return ended;
  }

  testing::TempDir dir;
  // What was logged, without the list of HID devices that a drawer's set-up logs.
  // Waits (at most 10 s) until the queue threads have served `count` queues.
  void awaitServed(std::size_t count) const {
    for (int i = 0; i < 1000 && service->queues().served() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(service->queues().served(), count);
  }
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    for (auto& m : captured.messages())
      if (!m.starts_with("HID devices:")) out.push_back(m);
    return out;
  }

  testing::CapturedLog captured;
  RecordingClock clock;
  testing::FakeHid hid;
  FakeSpooler spooler;
  std::deque<bool> online;
  int probes = 0;
  std::string probedHost;
  int registrations = 0;
  Result<backoffice::OmbrixAutoRegisterResponse> registerAnswer = backoffice::OmbrixAutoRegisterResponse{"CODE-1", "dev-1", 42};
  std::deque<std::string> pollAnswers;
  std::vector<config::Config> polledWith;
  std::string token = "tok";
  Status registerDeviceResult;
  std::vector<std::string> registeredDevices;
  FakeStarts starts;
  testing::FakeNotifier notifier;
  std::vector<platform::UdevEvent> presentDevices;
  std::deque<platform::UdevEvent> events;
  std::function<void(int)> signalHandler;
  bool passTime = false;  // the fake monitor's waits without an event pass on the clock
  std::mutex endedMutex;
  std::condition_variable endedChanged;
  std::vector<int> ended;
  std::chrono::milliseconds stopBound = std::chrono::seconds(40);
  std::unique_ptr<Service> service;
};

constexpr const char* kActivationReceipt[] = {"\x1b\x40", "\x1b\x64\x05", "\x1d\x21\x10", "Aktiveringskode", "\x1b\x64\x01",
                                              "\x1d\x21\x30", "CODE-1", "\x1b\x64\x01", "\x1b\x64\x08", "\x0a\x1b\x69"};

TEST_F(ServiceTest, ANewDeviceWithoutAPrinterIsRegisteredAndGoesNoFurther) {
  service->checkState();
  EXPECT_EQ(registrations, 1);
  EXPECT_EQ(dir.read("ombrix.conf"),
            "OMBRIX_IDENTIFIER=dev-1\nOMBRIX_ACTIVATION_CODE=CODE-1\nOMBRIX_OMBRIX_ID=42\n"
            "OMBRIX_CONNECTION_STRING=\nOMBRIX_PERIPHERALS=\nOMBRIX_TOKEN=\n");
  EXPECT_EQ(service->config().Identifier, "dev-1");
  EXPECT_TRUE(spooler.jobs.empty());
  EXPECT_TRUE(polledWith.empty());
  EXPECT_EQ(probes, 5);  // one per step, and one inside the activation
  EXPECT_TRUE(logged().empty());
}

// The probe's host is a setting: .env's, as the installer writes it, over the environment's.
TEST_F(ServiceTest, TheProbeHostIsASetting) {
  dir.write(".env", "OMBRIX_CORE_API_URL=http://127.0.0.1:9/api\nOMBRIX_PROBE_HOST=probe.local\n");
  ASSERT_TRUE(service->loadEnvConfig());
  EXPECT_TRUE(service->isOnline());
  EXPECT_EQ(probedHost, "probe.local");
}

TEST_F(ServiceTest, OfflineWaitsThreeSecondsBetweenProbes) {
  online = {false, false, false};
  registerAnswer = fail("unreachable");
  service->checkState();
  EXPECT_EQ(logged(), std::vector<std::string>(3, "No internet connection"));
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(3)));
  EXPECT_EQ(registrations, 1);
}

TEST_F(ServiceTest, RegistrationWithoutACodeOrAfterTheNetworkDropsChangesNothing) {
  registerAnswer = backoffice::OmbrixAutoRegisterResponse{"", "dev-1", 42};
  service->checkState();
  EXPECT_FALSE(service->isActivated());

  online = {true, false};  // lost between the offline wait and the activation step
  registerAnswer = backoffice::OmbrixAutoRegisterResponse{"CODE-1", "dev-1", 42};
  service->checkState();
  EXPECT_FALSE(service->isActivated());
  EXPECT_EQ(registrations, 1);
}

// A printer plugged into a new device asks for a pass; the pass carries provisioning through,
// then the printer is registered, remembered and served.
TEST_F(ServiceTest, APrinterOnANewDeviceCarriesProvisioningThrough) {
  pollAnswers = {"", "", "amqp://u:p@127.0.0.1:5672/"};
  service->addDevice("0dd4", "0205", "Star - TSP100", "LP");
  EXPECT_TRUE(spooler.jobs.empty()) << "the pass is not run inside the event";
  ASSERT_TRUE(service->checkState());

  ASSERT_EQ(spooler.jobs.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(spooler.jobs[i].first, "0dd4-0205");
    EXPECT_EQ(spooler.jobs[i].second, kActivationReceipt[i]) << i;
  }
  EXPECT_EQ(polledWith.size(), 3u);
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>(2, std::chrono::seconds(10)));
  EXPECT_THAT(registeredDevices, ElementsAre("42-0dd4-0205@42"));
  EXPECT_EQ(dir.read("ombrix.conf"),
            "OMBRIX_IDENTIFIER=dev-1\nOMBRIX_ACTIVATION_CODE=CODE-1\nOMBRIX_OMBRIX_ID=42\n"
            "OMBRIX_CONNECTION_STRING=amqp://u:p@127.0.0.1:5672/\nOMBRIX_PERIPHERALS=0dd40205\nOMBRIX_TOKEN=tok\n");
  // The device's own queue as soon as it has its connection string, without a restart.
  auto served = starts.await(2);
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0].queue, "42-0dd4-0205");
  EXPECT_EQ(served[0].host, "amqp://u:p@127.0.0.1:5672/");
  EXPECT_EQ(served[1].queue, "42-main");
  EXPECT_EQ(served[1].host, "amqp://u:p@127.0.0.1:5672/");
  EXPECT_TRUE(service->lineprint().has_value());

  // The served handler prints the request as raw data.
  auto reply = served[0].action("hello");
  EXPECT_EQ(reply.first, "OK");
  EXPECT_EQ(spooler.jobs.back().second, "hello");
}

TEST_F(ServiceTest, AnActivatedDevicePrintsItsStoredCodeAgain) {
  writeState("dev-1", "STORED", 42, "", {}, "");
  pollAnswers = {"amqp://h/"};
  service->addDevice("0dd4", "0205", "", "LP");
  service->checkState();
  EXPECT_EQ(registrations, 0);
  ASSERT_EQ(spooler.jobs.size(), 10u);
  EXPECT_EQ(spooler.jobs[6].second, "STORED");
}

TEST_F(ServiceTest, AConnectedDeviceOnlyFetchesItsTokenAndKeepsAnEmptyOne) {
  writeState("dev-1", "C", 42, "amqp://h/", {}, "");
  token = "";
  service->checkState();
  EXPECT_EQ(registrations, 0);
  EXPECT_TRUE(polledWith.empty());
  EXPECT_FALSE(service->isAuthed());
  token = "tok";
  service->checkState();
  EXPECT_EQ(service->config().Token, "tok");
}

// Every open of a drawer makes a remove and an add: an add of a device held as the same kind
// costs no probe, no HID enumeration, no registration, no start and no log line.
TEST_F(ServiceTest, ACashDrawerIsRegisteredOnceAndAddedAgainForNothing) {
  writeState("dev-1", "C", 42, "amqp://h/", {}, "tok");
  hid.devices.push_back(testing::hidDevice("1-1:1.0", 0x0fe0, 0x0100));
  service->addDevice("0fe0", "0100", "Acme - Drawer", "HID");
  EXPECT_EQ(starts.queues(1), std::vector<std::string>{"42-0fe0-0100"});
  const auto enumerations = hid.enumerations.size();
  const int probesBefore = probes;
  const auto linesBefore = captured.messages().size();
  for (int i = 0; i < 3; ++i) service->addDevice("0fe0", "0100", "Acme - Drawer", "HID");
  EXPECT_EQ(hid.enumerations.size(), enumerations);
  EXPECT_EQ(probes, probesBefore);
  EXPECT_EQ(captured.messages().size(), linesBefore);
  EXPECT_THAT(registeredDevices, ElementsAre("42-0fe0-0100@42"));
  EXPECT_EQ(service->config().Peripherals, std::vector<std::string>{"0fe00100"});
  EXPECT_EQ(starts.count(), 1u);
}

// A remembered drawer missing at start is taken for a printer; its add switches the queue's
// handler to the drawer, on the same server and without a registration.
TEST_F(ServiceTest, ADrawerTakenForAPrinterIsServedAsADrawerOnceItComes) {
  writeState("dev-1", "C", 42, "amqp://h/", {"0fe00100"}, "tok");
  service->addRegisteredPeripherals();
  auto handler = starts.of("42-0fe0-0100").action;
  ASSERT_TRUE(handler);
  EXPECT_EQ(handler("open").first, "OK");
  ASSERT_EQ(spooler.jobs.size(), 1u) << "printed while taken for a printer";

  hid.devices.push_back(testing::hidDevice("1-1:1.0", 0x0fe0, 0x0100));
  service->addDevice("0fe0", "0100", "Acme - Drawer", "HID");
  EXPECT_THAT(logged(), ElementsAre("Queue 42-0fe0-0100 now serves a cash drawer"));
  EXPECT_TRUE(service->queues().holds("42-0fe0-0100", QueueKind::CashDrawer));
  EXPECT_EQ(handler("open").first, "OK");
  EXPECT_EQ(hid.written, (std::vector<std::vector<std::uint8_t>>{{0x01}}));
  EXPECT_EQ(spooler.jobs.size(), 1u);
  const auto lines = captured.messages().size();
  service->addDevice("0fe0", "0100", "Acme - Drawer", "HID");
  EXPECT_EQ(captured.messages().size(), lines);
  EXPECT_TRUE(registeredDevices.empty());
  EXPECT_EQ(starts.count(), 1u);
}

TEST_F(ServiceTest, AtMostThirtyTwoPeripheralsAreRememberedAndServed) {
  std::vector<std::string> remembered;
  for (int i = 0; i < 31; ++i) remembered.push_back(fmt::format("0dd4{:04x}", i));
  writeState("dev-1", "C", 42, "amqp://h/", remembered, "tok");
  service->addDevice("0dd4", "1000", "", "LP");
  service->addDevice("0dd4", "1001", "", "LP");
  service->addDevice("0fe0", "0100", "", "HID");
  EXPECT_THAT(registeredDevices, ElementsAre("42-0dd4-1000@42"));
  EXPECT_EQ(service->config().Peripherals.size(), 32u);
  EXPECT_TRUE(held("42-0dd4-1000"));
  EXPECT_FALSE(held("42-0dd4-1001"));
  EXPECT_THAT(logged(), ElementsAre("Too many peripherals, ignoring 0dd4:1001", "Too many peripherals, ignoring 0fe0:0100"));
  EXPECT_EQ(hid.enumerations.size(), 0u);

  // A file from before the bound: what lies past it is not served either.
  remembered.push_back("0dd41000");
  remembered.push_back("0dd41001");
  writeState("dev-1", "C", 43, "amqp://h/", remembered, "tok");
  service->addRegisteredPeripherals();
  EXPECT_TRUE(held("43-0dd4-1000"));
  EXPECT_FALSE(held("43-0dd4-1001"));
  EXPECT_EQ(logged().back(), "Too many peripherals, ignoring 0dd4:1001");
  EXPECT_EQ(registeredDevices.size(), 1u);
}

// A peripheral whose save failed is served all the same, and counts towards the bound.
TEST_F(ServiceTest, PeripheralsServedButNotRememberedCountTowardsTheBound) {
  std::vector<std::string> remembered;
  for (int i = 0; i < 31; ++i) remembered.push_back(fmt::format("0dd4{:04x}", i));
  writeState("dev-1", "C", 42, "amqp://h/", remembered, "tok");
  service->addRegisteredPeripherals();
  std::filesystem::remove(dir / "ombrix.conf");  // every save fails from now on
  service->addDevice("0dd4", "1000", "", "LP");
  service->addDevice("0dd4", "1001", "", "LP");
  EXPECT_TRUE(held("42-0dd4-1000"));
  EXPECT_FALSE(held("42-0dd4-1001"));
  EXPECT_THAT(registeredDevices, ElementsAre("42-0dd4-1000@42"));
  EXPECT_EQ(service->config().Peripherals.size(), 31u);
  EXPECT_EQ(logged().back(), "Too many peripherals, ignoring 0dd4:1001");
}

TEST_F(ServiceTest, DevicesThatGoNoFurther) {
  writeState("dev-1", "C", 42, "amqp://h/", {}, "tok");
  registerDeviceResult = fail("connection refused");
  service->addDevice("0fe0", "0100", "", "HID");  // no HID device attached
  service->addDevice("0dd4", "0205", "", "LP");   // registration refused
  service->addDevice("0dd4", "0205", "", "XHIDX");
  service->addDevice("dd4", "0205", "", "LP");
  online = {false};
  registerDeviceResult = {};
  service->addDevice("0dd4", "0205", "", "LP");  // offline
  EXPECT_FALSE(held("42-0fe0-0100"));
  EXPECT_FALSE(held("42-0dd4-0205"));
  EXPECT_TRUE(service->config().Peripherals.empty());
  EXPECT_THAT(logged(), ElementsAre("device not found", "connection refused",
                                         "Ignoring device 0dd4:0205: device type \"XHIDX\" is neither HID nor LP",
                                         "Ignoring line printer \"dd4\" \"0205\": ids are not four hexadecimal digits"));
}

TEST_F(ServiceTest, RememberedPeripheralsAreReattachedWithoutRegistration) {
  writeState("dev-1", "C", 42, "amqp://h/", {"0fe00100", "0dd40205", "abc", "04b80202XY"}, "tok");
  hid.devices.push_back(testing::hidDevice("1-1:1.0", 0x0fe0, 0x0100));
  service->addOmbrix();
  service->addRegisteredPeripherals();
  EXPECT_EQ(starts.queues(4), (std::vector<std::string>{"42-04b8-0202", "42-0dd4-0205", "42-0fe0-0100", "42-main"}));
  EXPECT_TRUE(service->queues().holds("42-0fe0-0100", QueueKind::CashDrawer));
  EXPECT_TRUE(service->queues().holds("42-0dd4-0205", QueueKind::Printer));
  // Only the over-long entry is registered again, under its eight-character key.
  EXPECT_THAT(registeredDevices, ElementsAre("42-04b8-0202@42"));
  EXPECT_EQ(service->config().Peripherals,
            (std::vector<std::string>{"0fe00100", "0dd40205", "abc", "04b80202XY", "04b80202"}));
  EXPECT_THAT(logged(), ElementsAre("Skipping remembered peripheral \"abc\": not a vendor and product id"));
  auto reply = starts.of("42-main").action("version");
  EXPECT_EQ(reply.first, "v0.1.1\n");
}

// "health" on the device queue: the remembered peripherals with the kind each is served as, what
// the system says of them, and every queue with the outcomes its server told of.
TEST_F(ServiceTest, HealthNamesEachRememberedPeripheralAndCountsEachQueuesOutcomes) {
  HealthSeams h;
  std::vector<std::string> asked;
  h.spoolerQueue = [&](const std::string& name) -> Result<std::optional<checks::SpoolerQueue>> {
    asked.push_back(name);
    if (name == "04b8-0202") return fail("cupsd not reachable (no answer within 2 s)");
    return std::optional(checks::SpoolerQueue{true, true, true, "usb://x", 1});
  };
  h.usbNode = [](const std::string& v, const std::string&) -> Result<std::optional<std::filesystem::path>> {
    if (v == "0fe0") return std::optional<std::filesystem::path>("/dev/bus/usb/001/004");
    return std::optional<std::filesystem::path>();
  };
  std::vector<std::filesystem::path> opened;
  h.canOpen = [&](const std::filesystem::path& node) -> Result<bool> {
    opened.push_back(node);
    return false;
  };
  h.clockSynchronised = [] { return Result<bool>(true); };
  h.freeBytes = [&](const std::filesystem::path& d) -> std::optional<std::uint64_t> {
    return d == dir.path() ? std::optional<std::uint64_t>(5000) : std::nullopt;
  };
  h.residentBytes = [] { return std::optional<std::uint64_t>(7000); };
  service.reset();
  Seams s = seams();
  s.health = h;
  service = std::make_unique<Service>(std::move(s), dir.path());
  writeState("dev-1", "C", 42, "amqp://box:secret-pw-81@h/", {"0fe00100", "0dd40205", "04b80202", "04b80203"},
             "tok-5150-xyz");
  hid.devices.push_back(testing::hidDevice("1-1:1.0", 0x0fe0, 0x0100));
  service->addOmbrix();
  ASSERT_TRUE(service->addRegisteredPeripherals());
  // Served once each start has returned to its queue's thread.
  for (const auto& start : starts.await(5)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (service->queues().state(start.queue) != Queues::State::Served && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  const std::string printer = "42-0dd4-0205";
  starts.of(printer).handled({"OK", std::nullopt, false});
  starts.of(printer).handled({"ERROR", Error("lpr: exit status 1"), false});
  starts.of(printer).handled({"OK", std::nullopt, true});
  auto version = starts.of("42-main").action("version");
  EXPECT_EQ(version.first, "v0.1.1\n");
  EXPECT_FALSE(version.contentType) << "text/plain, as every other reply";
  auto reply = starts.of("42-main").action("health");
  EXPECT_EQ(reply.contentType, "application/json");
  EXPECT_THAT(reply.first, Not(HasSubstr("secret-pw-81")));
  EXPECT_THAT(reply.first, Not(HasSubstr("tok-5150-xyz")));
  const auto j = nlohmann::json::parse(reply.first);
  EXPECT_EQ(j["id"], 42);
  EXPECT_EQ(j["provisioning"], "authorised") << "the stage, named as the doctor and the status line name it";
  EXPECT_EQ(j["clock_synchronised"], true);
  EXPECT_EQ(j["disk_free_bytes"], 5000);
  EXPECT_EQ(j["rss_bytes"], 7000);
  EXPECT_EQ(j["peripherals"], nlohmann::json::parse(R"j([
      {"key":"0fe00100","kind":"drawer","present":true,"ok":false,"node_opens":false},
      {"key":"0dd40205","kind":"printer","present":false,"ok":false,
       "spooler_queue":{"exists":true,"enabled":true,"accepting":true,"raw":true,"jobs":1}},
      {"key":"04b80202","kind":"printer","present":false,"ok":false,"spooler_queue":"unknown",
       "spooler_error":"cupsd not reachable (no answer within 2 s)"},
      {"key":"04b80203","kind":"printer","present":false,"ok":false,"spooler_queue":"unknown",
       "spooler_error":"cupsd not reachable (no answer within 2 s)"}])j"));
  EXPECT_THAT(opened, ElementsAre("/dev/bus/usb/001/004"));
  // Once the spooler gave no answer, the other printers are not asked: one wait at most.
  EXPECT_THAT(asked, ElementsAre("0dd4-0205", "04b8-0202"));
  ASSERT_EQ(j["queues"].size(), 5u);
  for (const auto& q : j["queues"]) {
    EXPECT_EQ(q["state"], "served") << q;
    if (q["name"] != printer) continue;
    EXPECT_EQ(q["handled"], 3);
    EXPECT_EQ(q["from_memory"], 1);
    EXPECT_EQ(q["failed"], 1);
    EXPECT_EQ(q["last_failure"], "lpr: exit status 1");
  }
}

// The ports of the peripherals served as printers are watched from the start, and health says what
// the last look found; a drawer has no port to watch.
TEST_F(ServiceTest, HealthGivesThePortsOfThePrintersServed) {
  std::mutex mutex;
  std::set<std::string> asked;
  Seams s = seams();
  s.health.printerPort = [&](const std::string& v, const std::string& p) -> checks::PortReading {
    {
      std::lock_guard lock(mutex);
      asked.insert(v + ":" + p);
    }
    if (v == "04b8") return {checks::PortReading::Outcome::Read, checks::DecodePortStatus(0x38), ""};
    return {checks::PortReading::Outcome::Held, {}, "no printer node: the spooler is printing"};
  };
  service.reset();
  service = std::make_unique<Service>(std::move(s), dir.path());
  writeState("dev-1", "C", 42, "amqp://box:pw@h/", {"0fe00100", "0dd40205", "04b80202"}, "tok");
  hid.devices.push_back(testing::hidDevice("1-1:1.0", 0x0fe0, 0x0100));
  service->addOmbrix();
  ASSERT_TRUE(service->addRegisteredPeripherals());
  ASSERT_TRUE(captured.waitFor("Printer 04b8-0202 is out of paper"));
  // A round looks at every printer: once 04b8's port was read, 0dd4's is looked at in the same or the next.
  for (int i = 0; i < 1000; ++i) {
    if (auto p = nlohmann::json::parse(service->health().first)["peripherals"][1]; p.contains("status_reason")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto j = nlohmann::json::parse(service->health().first);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["peripherals"][0]["kind"], "drawer");
  EXPECT_FALSE(j["peripherals"][0].contains("paper"));
  EXPECT_EQ(j["peripherals"][1]["paper"], "unknown") << "never read before the spooler took it";
  EXPECT_EQ(j["peripherals"][1]["status_reason"], "no printer node: the spooler is printing");
  EXPECT_EQ(j["peripherals"][2]["paper"], "empty");
  EXPECT_EQ(j["peripherals"][2]["online"], true);
  EXPECT_EQ(j["peripherals"][2]["error"], false);
  EXPECT_EQ(j["peripherals"][2]["ok"], false);
  EXPECT_TRUE(j["peripherals"][2]["status_age_s"].is_number()) << j["peripherals"][2];
  service.reset();  // its watch stops first
  std::lock_guard lock(mutex);
  EXPECT_THAT(asked, ElementsAre("04b8:0202", "0dd4:0205"));
}

TEST_F(ServiceTest, TheDeviceQueueNeedsIdentityConnectionAndNetwork) {
  writeState("dev-1", "C", 42, "", {}, "tok");
  service->addOmbrix();
  writeState("dev-1", "C", 42, "amqp://h/", {}, "tok");
  online = {false};
  service->addOmbrix();
  EXPECT_FALSE(held("42-main"));
  // The probe answers at a later call (a later turn of the udev loop): served then, and once.
  online = {true};
  service->addOmbrix();
  service->addOmbrix();
  EXPECT_EQ(starts.queues(1), std::vector<std::string>{"42-main"});
  EXPECT_EQ(starts.count(), 1u);
}

TEST_F(ServiceTest, UdevMessages) {
  writeState("dev-1", "C", 42, "amqp://h/", {}, "tok");
  const auto matcher = getUdevMatcher();
  auto event = [](std::string action, std::map<std::string, std::string> props) {
    return Result<platform::UdevEvent>(platform::UdevEvent{std::move(action), "/devices/x", std::move(props)});
  };
  service->handleUdevMessage(event("remove", {{"DEVICETYPE", "LP"}, {"VENDORID", "0dd4"}, {"PRODUCTID", "0205"}}), matcher);
  service->handleUdevMessage(event("add", {{"DEVICETYPE", "USB"}, {"VENDORID", "0dd4"}, {"PRODUCTID", "0205"}}), matcher);
  service->handleUdevMessage(event("add", {{"VENDORID", "0dd4"}, {"PRODUCTID", "0205"}}), matcher);
  service->handleUdevMessage(fail("receive: No buffer space available"), matcher);
  service->handleUdevMessage(
      event("add", {{"DEVICETYPE", "LP"}, {"VENDORID", "0dd4"}, {"PRODUCTID", "0205"}, {"PRODUCT", "TSP100"}}), matcher);
  EXPECT_THAT(logged(), ElementsAre("error in netlink.Matcher udev detection: receive: No buffer space available"));
  EXPECT_THAT(registeredDevices, ElementsAre("42-0dd4-0205@42"));
  EXPECT_EQ(starts.queues(1), std::vector<std::string>{"42-0dd4-0205"});
}

// Devices plugged in before the start are handled as if just added, after the monitor listens,
// each once: a device listed and also announced by the monitor is handled for the listing only,
// unless the monitor saw it go in between.
TEST_F(ServiceTest, StartUpHandlesThePresentDevicesOnceThenTheMonitorsEvents) {
  writeState("dev-1", "C", 42, "amqp://h/", {}, "tok");
  hid.devices.push_back(testing::hidDevice("1-2:1.0", 0x0fe0, 0x0100));
  const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/";
  const auto printer = udevEvent("add", usb + "1-1/1-1:1.0/usbmisc/lp0", "LP", "0dd4", "0205");
  const auto drawer = udevEvent("add", usb + "1-2/1-2:1.0/0003:0FE0:0100.0001/hidraw/hidraw0", "HID", "0fe0", "0100");
  // Passes the matcher but is neither kind: each time it is handled it says so.
  const auto odd = udevEvent("add", usb + "1-3/1-3:1.0/x", "XHIDX", "1234", "5678");
  auto removed = [](platform::UdevEvent e) {
    e.action = "remove";
    return e;
  };
  presentDevices = {printer, drawer, odd, udevEvent("add", usb + "1-4/keyboard", "", "046d", "c31c")};
  events = {printer, odd, removed(odd), odd, udevEvent("add", usb + "1-5/1-5:1.0/usbmisc/lp1", "LP", "04b8", "0202")};
  EXPECT_THROW(service->listenUdev(getUdevMatcher()), FakeMonitor::Drained);

  EXPECT_THAT(registeredDevices, ElementsAre("42-0dd4-0205@42", "42-0fe0-0100@42", "42-04b8-0202@42"));
  // The loop serves the device's own queue too, since nothing before it did.
  EXPECT_EQ(starts.queues(4), (std::vector<std::string>{"42-04b8-0202", "42-0dd4-0205", "42-0fe0-0100", "42-main"}));
  EXPECT_EQ(starts.count(), 4u);
  const std::string ignored = "Ignoring device 1234:5678: device type \"XHIDX\" is neither HID nor LP";
  auto lines = logged();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), ignored), 2) << ::testing::PrintToString(lines);
  // Ready once the monitor listens, before the first device is handled.
  std::vector<std::string> order;
  for (const auto& m : notifier.told)
    if (m == "connect" || m == "READY=1" || m.starts_with("present") || m.starts_with("receive")) order.push_back(m);
  ASSERT_GE(order.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(order.begin(), order.begin() + 4),
              ElementsAre("connect", "READY=1", "present DEVICETYPE", "receive 86400000"));
}

// With a watchdog every wait is cut into steps of the keep-alive interval with a keep-alive
// between any two, and the status line says what the box waits for.
TEST_F(ServiceTest, WaitsKeepTheWatchdogFedAndSayWhatTheyWaitFor) {
  using std::chrono::seconds;
  notifier.interval = seconds(1);
  clock.journal = &notifier.told;
  auto noSleepWithoutKeepAlive = [&] {
    bool fed = false;
    for (const auto& m : notifier.told) {
      if (m == "WATCHDOG=1") fed = true;
      if (m == "sleep") {
        if (!fed) return false;
        fed = false;
      }
    }
    return fed;
  };

  online = {false, false};
  registerAnswer = fail("unreachable");
  service->checkState();
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>(6, seconds(1)));
  EXPECT_TRUE(noSleepWithoutKeepAlive()) << ::testing::PrintToString(notifier.told);
  EXPECT_THAT(notifier.statuses(), ElementsAre("waiting for the network"));

  writeState("dev-1", "B92-A7N", 42, "", {}, "");
  pollAnswers = {"", "amqp://h/"};
  clock.sleeps.clear();
  notifier.told.clear();
  service->addDevice("0dd4", "0205", "", "LP");
  service->checkState();
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>(10, seconds(1)));
  EXPECT_TRUE(noSleepWithoutKeepAlive()) << ::testing::PrintToString(notifier.told);
  EXPECT_THAT(notifier.statuses(), ElementsAre("printing activation code B92-A7N",
                                               "waiting for the store to attach code B92-A7N"));

  // The loop wakes at least once per interval to feed the watchdog, and says what it serves:
  // the printer's queue and the device's own.
  awaitServed(2);
  notifier.told.clear();
  EXPECT_THROW(service->listenUdev(getUdevMatcher()), FakeMonitor::Drained);
  EXPECT_THAT(notifier.told, ::testing::IsSupersetOf({"STATUS=serving 2 queues", "WATCHDOG=1", "receive 1000"}));
}

TEST_F(ServiceTest, TheStatusLineSaysWhatTheBoxNeedsNext) {
  EXPECT_THROW(service->listenUdev(getUdevMatcher()), FakeMonitor::Drained);
  writeState("dev-1", "B92-A7N", 42, "", {}, "");
  EXPECT_THROW(service->listenUdev(getUdevMatcher()), FakeMonitor::Drained);
  writeState("dev-1", "B92-A7N", 42, "amqp://h/", {}, "tok");
  service->addOmbrix();
  service->addDevice("0dd4", "0205", "", "LP");
  awaitServed(2);
  EXPECT_THROW(service->listenUdev(getUdevMatcher()), FakeMonitor::Drained);
  // The printer's queue has had no subscription for a minute.
  auto started = starts.await(2);
  ASSERT_EQ(started[0].queue, "42-0dd4-0205");
  started[0].subscription(Error("Exception (403) Reason: \"ACCESS_REFUSED\""));
  EXPECT_THROW(service->listenUdev(getUdevMatcher()), FakeMonitor::Drained);
  EXPECT_THAT(notifier.statuses(),
              ElementsAre("not registered with the back office; waiting for a receipt printer",
                          "waiting for a receipt printer to print activation code B92-A7N", "serving 2 queues",
                          "serving 1 queue; 42-0dd4-0205 waits: Exception (403) Reason: \"ACCESS_REFUSED\""));
}

// A termination signal while the loop waits: "Shutting down Ombrix..." once, the monitor's wait
// is ended, no event after it is handled, and the loop ends with status 0; a second signal ends
// the process at once.
TEST_F(ServiceTest, ATerminationSignalStopsTheLoopWithStatusZero) {
  writeState("dev-1", "C", 42, "amqp://h/", {}, "tok");
  events = {udevEvent("add", "/devices/usb1/1-1/lp0", "LP", "0dd4", "0205"), udevEvent("signal", "", "", "", ""),
            udevEvent("add", "/devices/usb1/1-2/lp1", "LP", "04b8", "0202")};
  auto exit = service->listenUdev(getUdevMatcher());
  EXPECT_EQ(exit.status, 0);
  EXPECT_THAT(registeredDevices, ElementsAre("42-0dd4-0205@42"));
  const std::vector<std::string> lines = {"Monitoring UEvent kernel message to user-space...", "Shutting down Ombrix..."};
  EXPECT_EQ(logged(), lines);
  EXPECT_THAT(notifier.told, ::testing::Contains("interrupt"));
  EXPECT_TRUE(endedAtOnce(0).empty()) << "the stop ended in time";

  signal();
  EXPECT_EQ(endedAtOnce(1), std::vector<int>{0});
  EXPECT_EQ(logged(), lines);
}

// Provisioning does not run inside an event: while a pass waits for the store the loop listens,
// and a drawer plugged in meanwhile is onboarded once the pass is over, after the printer.
TEST_F(ServiceTest, TheLoopListensWhileProvisioningWaitsAndOnboardsWhatCameMeanwhile) {
  writeState("dev-1", "B92-A7N", 42, "", {}, "");
  hid.devices.push_back(testing::hidDevice("1-1:1.0", 0x0fe0, 0x0100));
  pollAnswers = {"", "amqp://h/"};
  events = {udevEvent("add", "/devices/usb1/1-1/lp0", "LP", "0dd4", "0205"),
            udevEvent("add", "/devices/usb1/1-2/hidraw0", "HID", "0fe0", "0100")};
  passTime = true;
  EXPECT_THROW(service->listenUdev(getUdevMatcher()), FakeMonitor::Drained);
  EXPECT_EQ(polledWith.size(), 2u);
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>{std::chrono::seconds(10)});
  // The drawer's event came during the wait, and the rest of it was waited for after it.
  EXPECT_EQ(std::count(notifier.told.begin(), notifier.told.end(), "receive 10000"), 2);
  EXPECT_THAT(registeredDevices, ElementsAre("42-0dd4-0205@42", "42-0fe0-0100@42"));
  // And the device's own queue, once the pass has its connection string.
  EXPECT_EQ(starts.queues(3), (std::vector<std::string>{"42-0dd4-0205", "42-0fe0-0100", "42-main"}));
  EXPECT_EQ(starts.count(), 3u);
  EXPECT_TRUE(service->queues().holds("42-0fe0-0100", QueueKind::CashDrawer));
  EXPECT_EQ(service->config().Token, "tok");
}

// A signal while a pass waits for the store ends the wait at once: nothing more is polled or
// registered, and the stop follows with status 0.
TEST_F(ServiceTest, ASignalWhileProvisioningWaitsEndsTheWaitAndStops) {
  writeState("dev-1", "B92-A7N", 42, "", {}, "");
  events = {udevEvent("add", "/devices/usb1/1-1/lp0", "LP", "0dd4", "0205")};
  clock.onSleep = [this] { signal(); };
  passTime = true;
  auto exit = service->listenUdev(getUdevMatcher());
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(polledWith.size(), 1u);
  EXPECT_EQ(clock.sleeps.size(), 1u);
  EXPECT_TRUE(registeredDevices.empty());
  EXPECT_EQ(logged().back(), "Shutting down Ombrix...");
  EXPECT_TRUE(endedAtOnce(0).empty());
}

// The bound holds even when the main thread is held up (here by the spooler printing the
// activation code): the process is ended at once with status 0 when it passes.
TEST_F(ServiceTest, AStopNotOverByItsBoundEndsTheProcessAtOnce) {
  stopBound = std::chrono::milliseconds(200);
  SetUp();  // the service again, with this bound
  writeState("dev-1", "B92-A7N", 42, "", {}, "");
  events = {udevEvent("add", "/devices/usb1/1-1/lp0", "LP", "0dd4", "0205")};
  spooler.held = true;
  std::thread signaller([this] {
    {
      std::unique_lock lock(spooler.mutex);
      spooler.changed.wait(lock, [&] { return spooler.running > 0; });
    }
    signal();
    EXPECT_EQ(endedAtOnce(1), std::vector<int>{0});
    std::lock_guard lock(spooler.mutex);
    spooler.held = false;
    spooler.changed.notify_all();
  });
  auto exit = service->listenUdev(getUdevMatcher());
  signaller.join();
  EXPECT_EQ(exit.status, 0) << "the main thread stops too once it gets back";
  EXPECT_TRUE(polledWith.empty()) << "no poll after the stop";
}

// A step that cannot go on ends the loop with its status at once, without a stop: a failed poll
// of the back office gives 1 and the next event is not handled.
TEST_F(ServiceTest, AFatalFailureInTheLoopEndsItWithItsStatus) {
  writeState("dev-1", "B92-A7N", 42, "", {}, "");
  pollAnswers = {kPollFails};
  events = {udevEvent("add", "/devices/usb1/1-1/lp0", "LP", "0dd4", "0205"),
            udevEvent("add", "/devices/usb1/1-2/lp1", "LP", "04b8", "0202")};
  auto exit = service->listenUdev(getUdevMatcher());
  EXPECT_EQ(exit.status, 1);
  EXPECT_EQ(polledWith.size(), 1u);
  EXPECT_EQ(spooler.jobs.size(), 10u) << "one activation receipt";
  EXPECT_THAT(logged(), ::testing::Not(::testing::Contains("Shutting down Ombrix...")));
}

TEST(Matcher, Rules) {
  const auto matcher = getUdevMatcher();
  const std::tuple<std::string, std::map<std::string, std::string>, bool> cases[] = {
      {"add", {{"DEVICETYPE", "HID"}}, true},
      {"add", {{"DEVICETYPE", "LP"}}, true},
      {"add", {{"DEVICETYPE", "XHIDX"}}, true},  // a pattern is searched, not anchored
      {"add", {{"DEVICETYPE", "hid"}}, false},
      {"add", {{"DEVICETYPE", ""}}, false},
      {"add", {}, false},
      {"remove", {{"DEVICETYPE", "HID"}}, false},
      {"change", {{"DEVICETYPE", "LP"}}, false},
      {"bind", {{"DEVICETYPE", "LP"}}, false},
  };
  for (const auto& [action, props, expected] : cases)
    EXPECT_EQ(matcher.matches({action, "", props}), expected) << action << " " << props.size();
}

}  // namespace
}  // namespace ombrix::core
