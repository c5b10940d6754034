// The doctor's checks against fakes of every seam: what each finding reads as, its level and its
// advice, that nothing is written, and that no password or token ever shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "doctor/doctor.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::doctor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPassword = "s3cret-pass";
constexpr const char* kToken = "tok-42-very-secret";
const std::string kBroker = std::string("amqp://box42:") + kPassword + "@broker.test:5672/";

// The peripherals are a comma-separated list, each entry the vendor and product ids run together
// in hex: 0dd40205 is 0dd4:0205. An empty string gives a paired box that remembers none.
std::string pairedConf(const std::string& peripherals = "0dd40205") {
  return "OMBRIX_IDENTIFIER=dev-42\nOMBRIX_ACTIVATION_CODE=B92-A7N\nOMBRIX_OMBRIX_ID=42\n"
         "OMBRIX_CONNECTION_STRING=" + kBroker + "\nOMBRIX_PERIPHERALS=" + peripherals + "\nOMBRIX_TOKEN=" + kToken + "\n";
}

// ombrix.conf as the service writes it, token and peripherals empty.
std::string conf(const std::string& identifier, const std::string& code, const std::string& id,
                 const std::string& connection) {
  return "OMBRIX_IDENTIFIER=" + identifier + "\nOMBRIX_ACTIVATION_CODE=" + code + "\nOMBRIX_OMBRIX_ID=" + id +
         "\nOMBRIX_CONNECTION_STRING=" + connection + "\nOMBRIX_PERIPHERALS=\nOMBRIX_TOKEN=\n";
}

// The ids go into the event exactly as given, so a test can pass upper case to see how they are
// matched. They are part of the device path too, which keeps two devices apart.
platform::UdevEvent marked(const std::string& type, const std::string& vendor, const std::string& product) {
  return {"add", "/devices/usb1/1-1/" + vendor + product,
          {{"DEVICETYPE", type}, {"VENDORID", vendor}, {"PRODUCTID", product}}};
}

// Keeps the requests in order and gives the same answer to each one.
class FakeHttp final : public backoffice::HttpRequestDoer {
 public:
  // A 404 is enough for a healthy box: the check asks whether the back office answers, not what it
  // says. A test that wants an unreachable office puts an error here.
  Result<backoffice::HttpResponse> answer = backoffice::HttpResponse{404, {}, ""};
  std::vector<backoffice::HttpRequest> requests;
  Result<backoffice::HttpResponse> Do(const backoffice::HttpRequest& request) override {
    requests.push_back(request);
    return answer;
  }
};

// The flags are, in order, enabled, accepting and raw, then comes the device URI. The receipt
// printer cases turn off one flag at a time.
const SpoolerQueue kGoodQueue{true, true, true, "usb://Acme/TM?serial=1"};

// A paired box whose every seam answers that all is well; each test spoils what it looks at.
class DoctorTest : public ::testing::Test {
 protected:
  // Sets up the healthy box. A test must make its changes after this call, since it writes both
  // files afresh and puts the fakes' answers back.
  void SetUp() override {
    // Tables of cases call this again for each case.
    brokerError.reset();
    queues.clear();
    brokerUrls.clear();
    askedQueues.clear();
    askedSpooler.clear();
    devices = {marked("LP", "0dd4", "0205")};
    udevError.reset();
    drawerOpen = true;
    spooler = {{"0dd4-0205", kGoodQueue}};
    spoolerError.reset();
    synchronised = true;
    service = std::optional<ServiceState>(ServiceState{"active", "running", "serving 2 queues"});
    // A new fake, so that the request count starts at zero. It has to exist before it goes into
    // the seams below; the test and the doctor then share it, and a later change to its answer
    // still takes effect.
    http = std::make_shared<FakeHttp>();
    // A value left in the environment of the test process would fill in for a setting that a case
    // leaves out of its files, and the case would no longer test what it says.
    for (const char* name : {"OMBRIX_CORE_API_URL", "OMBRIX_IDENTIFIER", "OMBRIX_ACTIVATION_CODE", "OMBRIX_OMBRIX_ID",
                             "OMBRIX_CONNECTION_STRING", "OMBRIX_PERIPHERALS", "OMBRIX_TOKEN", "OMBRIX_PROBE_HOST",
                             "OMBRIX_QUEUE_TYPE"})
      ::unsetenv(name);
    dir.write(".env", "OMBRIX_CORE_API_URL=https://office.test/core/api\n");
    dir.write("ombrix.conf", pairedConf());
    // The fakes capture the fixture and read its members when they are called, so a test may
    // change devices, queues or errors at any point before run().
    seams.canPhoneHome = [this](const std::string& host) {
      probed.push_back(host);
      return true;
    };
    seams.http = http;
    // Stands in for the login and the look at the queues. What was asked is noted before the error
    // is returned, so a refused login still leaves its URL in brokerUrls.
    seams.inspectBroker = [this](const std::string& url, const std::vector<std::string>& names, bool quorum)
        -> Result<std::vector<QueueState>> {
      brokerUrls.push_back(url);
      askedQueues = names;
      if (brokerError) return fail(*brokerError);
      std::vector<QueueState> out;
      // A queue that the test did not describe comes back healthy: it exists, has one consumer and
      // is of the type asked for. A test therefore needs to enter just the queues it wants to
      // spoil.
      for (const auto& n : names)
        out.push_back(queues.contains(n) ? queues[n] : QueueState{n, true, 1, quorum ? "quorum" : "classic", ""});
      return out;
    };
    seams.markedDevices = [this]() -> Result<std::vector<platform::UdevEvent>> {
      if (udevError) return fail(*udevError);
      return devices;
    };
    // The node is the same for any device. The cash drawer cases look for this path in the detail.
    seams.usbNodeOf = [](const platform::UdevEvent&) -> Result<fs::path> { return fs::path("/dev/bus/usb/001/004"); };
    seams.serviceUserMayOpen = [this](const fs::path&) -> Result<bool> { return drawerOpen; };
    // Three outcomes have to stay apart: an error means the spooler could not be asked, an empty
    // optional that it has no such queue, and a value describes the queue.
    seams.spoolerQueue = [this](const std::string& name) -> Result<std::optional<SpoolerQueue>> {
      askedSpooler.push_back(name);
      if (spoolerError) return fail(*spoolerError);
      // A success that holds nothing, not a failure. As an error it would be reported as a spooler
      // that is down, with other advice.
      if (!spooler.contains(name)) return std::optional<SpoolerQueue>();
      return spooler[name];
    };
    // 0x18 has the online bit and the no-error bit set and the paper-out bit clear, which reads as
    // "paper ok, online, no error".
    port = {checks::PortReading::Outcome::Read, checks::DecodePortStatus(0x18), ""};
    askedPort.clear();
    seams.printerPort = [this](const std::string& v, const std::string& p) {
      askedPort.push_back(v + ":" + p);
      return port;
    };
    seams.clockSynchronised = [this]() -> Result<bool> { return synchronised; };
    // A fixed moment, so that the clock line can be compared as a whole. It is system time, hence
    // UTC, and does not depend on the time zone of the machine.
    seams.now = [] { return std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours(9); };
    seams.serviceState = [this]() -> Result<std::optional<ServiceState>> { return service; };
  }

  // Makes a new Doctor for each run, over the seams and the directory as the test has left them.
  Report run() { return Doctor(seams, dir.path()).run(); }
  // The line of check `name`; fails the test when there is none.
  static Check line(const Report& report, const std::string& name) {
    // Hands back a copy of the first match, so it can be called on a temporary, as in line(run(),
    // ...).
    for (const auto& c : report.checks())
      if (c.name == name) return c;
    // This failure does not end the test. The caller gets a default Check and goes on, so the
    // comparisons after it may fail as well; the report printed here is the one to read first.
    ADD_FAILURE() << "no line \"" << name << "\" in:\n" << report.text();
    return {};
  }
  // For lines that may rightly be missing, where line() would fail the test.
  static bool has(const Report& report, const std::string& name) {
    for (const auto& c : report.checks())
      if (c.name == name) return true;
    return false;
  }

  testing::TempDir dir;
  Seams seams;
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  std::optional<Error> brokerError;
  std::map<std::string, QueueState> queues;
  // What the fakes were asked. askedQueues holds the names of the latest call, the others grow
  // with each call.
  std::vector<std::string> brokerUrls, askedQueues, askedSpooler, probed;
  std::vector<platform::UdevEvent> devices{marked("LP", "0dd4", "0205")};
  std::optional<Error> udevError;
  Result<bool> drawerOpen = true;
  // By queue name. A name that is not in the map is a queue the spooler does not have.
  std::map<std::string, std::optional<SpoolerQueue>> spooler{{"0dd4-0205", kGoodQueue}};
  std::optional<Error> spoolerError;
  checks::PortReading port;
  std::vector<std::string> askedPort;
  Result<bool> synchronised = true;
  // An empty optional stands for a machine without systemd, an error for a systemd that could not
  // be asked.
  Result<std::optional<ServiceState>> service = std::optional<ServiceState>(ServiceState{"active", "running", "serving 2 queues"});
};

TEST_F(DoctorTest, AHealthyPairedBoxIsOkLineByLineInOrder) {
  auto report = run();
  std::vector<std::string> names;
  for (const auto& c : report.checks()) {
    names.push_back(c.name);
    EXPECT_EQ(c.level, Level::Ok) << report.text();
  }
  // The order is part of the contract: the JSON test finds the printer by its position in this
  // list.
  EXPECT_THAT(names, ElementsAre("configuration", "provisioning", "network", "clock", "back office", "broker",
                                 "queue type", "served queues", "receipt printer 0dd4:0205", "service"));
  EXPECT_EQ(report.exitStatus(), 0);
  EXPECT_EQ(line(report, "provisioning").detail, "paired as box 42");
  // The box's id comes first in each name: 42 gives 42-main for the device itself, and the
  // remembered 0dd40205 gives 42-0dd4-0205.
  EXPECT_THAT(askedQueues, ElementsAre("42-main", "42-0dd4-0205"));
  // Exactly one entry, so a run logs in to the broker once.
  EXPECT_THAT(brokerUrls, ElementsAre(kBroker));
  ASSERT_EQ(http->requests.size(), 1u);
  EXPECT_EQ(http->requests[0].Method, "GET");
  EXPECT_EQ(http->requests[0].Url, "https://office.test/core/api");
  EXPECT_THAT(line(report, "back office").detail, HasSubstr("answers (HTTP 404)"));
  EXPECT_THAT(line(report, "receipt printer 0dd4:0205").detail,
              HasSubstr("present; spooler queue 0dd4-0205 enabled, accepting, raw, device usb://Acme/TM?serial=1"));
  EXPECT_EQ(line(report, "service").detail, "ombrix.service active (running): serving 2 queues");
  EXPECT_EQ(line(report, "clock").detail, "synchronised, 2026-03-04 09:00 UTC");
}

TEST_F(DoctorTest, ProvisioningStateInWords) {
  struct Case {
    std::string conf;
    bool printerPlugged;
    Level level;
    std::string detail;
    std::string advice;
  };
  // The states in the order a new box goes through them. No identifier means not registered. A
  // code without a connection string means waiting, for a printer if none is plugged in, otherwise
  // for the store. A connection string without a token is paired but still a warning.
  const Case cases[] = {
      {conf("", "", "0", ""), false, Level::Warn, "not registered with the back office", "registers"},
      {conf("dev-42", "B92-A7N", "42", ""), false, Level::Warn, "waiting for a printer to print code B92-A7N",
       "Plug in the receipt printer"},
      {conf("dev-42", "B92-A7N", "42", ""), true, Level::Warn, "waiting for the store to attach code B92-A7N",
       "Enter activation code B92-A7N in the back office"},
      {conf("dev-42", "B92-A7N", "42", kBroker), true, Level::Warn, "paired as box 42, without its token yet",
       "systemctl restart ombrix"},
      {pairedConf(), true, Level::Ok, "paired as box 42", ""},
  };
  for (const auto& c : cases) {
    SetUp();
    // Has to come after SetUp, which writes the paired configuration.
    dir.write("ombrix.conf", c.conf);
    if (!c.printerPlugged) devices.clear();
    auto report = run();
    auto got = line(report, "provisioning");
    EXPECT_EQ(got.level, c.level) << c.detail;
    EXPECT_EQ(got.detail, c.detail);
    // An empty advice in the table matches any text here, so the last case says nothing about the
    // advice.
    EXPECT_THAT(got.advice, HasSubstr(c.advice)) << c.detail;
    // Only a paired box has a broker to check.
    EXPECT_EQ(has(report, "broker"), c.conf.find("amqp://") != std::string::npos) << c.detail;
  }
}

TEST_F(DoctorTest, ConfigurationThatDoesNotLoadFailsAndIsLeftAsItWas) {
  struct Case {
    std::string name;
    // No value means that the file does not exist, which is not the same as an empty file.
    std::optional<std::string> env, conf;
    std::string detail;
  };
  const Case cases[] = {
      {"no .env", std::nullopt, pairedConf(), "cannot load"},
      {"no URL", "# nothing\n", pairedConf(), "OMBRIX_CORE_API_URL is not set"},
      {"bad .env line", "OMBRIX_CORE_API_URL\n", pairedConf(), "cannot load"},
      {"bad id", "OMBRIX_CORE_API_URL=https://office.test\n", conf("dev-42", "B92-A7N", "forty-two", ""),
       "cannot use the settings"},
  };
  for (const auto& c : cases) {
    SetUp();
    // SetUp has just written two good files. They go first, so that a case has no more than it
    // lists.
    fs::remove(dir / ".env");
    fs::remove(dir / "ombrix.conf");
    if (c.env) dir.write(".env", *c.env);
    if (c.conf) dir.write("ombrix.conf", *c.conf);
    auto report = run();
    auto got = line(report, "configuration");
    EXPECT_EQ(got.level, Level::Fail) << c.name;
    EXPECT_THAT(got.detail, HasSubstr(c.detail)) << c.name;
    EXPECT_FALSE(got.advice.empty()) << c.name;
    EXPECT_EQ(report.exitStatus(), 1) << c.name;
    EXPECT_EQ(fs::exists(dir / ".env"), c.env.has_value()) << c.name;
    // Reads the optional without a test, so each case in the table must give a conf, as these four
    // do.
    EXPECT_EQ(dir.read("ombrix.conf"), *c.conf) << c.name;
    // Without usable settings there is no address to ask, so the run must not go on to the back
    // office.
    EXPECT_FALSE(has(report, "back office")) << c.name;
  }
}

TEST_F(DoctorTest, AFreshBoxWithoutOmbrixConfIsNotGivenOne) {
  fs::remove(dir / "ombrix.conf");
  auto report = run();
  EXPECT_EQ(line(report, "configuration").level, Level::Ok);
  EXPECT_THAT(line(report, "configuration").detail, HasSubstr("no ombrix.conf yet"));
  EXPECT_EQ(line(report, "provisioning").detail, "not registered with the back office");
  EXPECT_FALSE(fs::exists(dir / "ombrix.conf"));
  // Not being registered yet is a state to report, not a failure, and the exit status stays 0.
  EXPECT_EQ(report.exitStatus(), 0) << report.text();
}

// The probe's host is a setting like the others: .env's, under ombrix.conf's, over the environment's.
TEST_F(DoctorTest, TheProbeHostIsReadAsTheServiceReadsIt) {
  ::setenv("OMBRIX_PROBE_HOST", "from-environment.test", 1);
  // The environment holds another host at this point, so the name that gets probed shows which
  // source won.
  dir.write(".env", "OMBRIX_CORE_API_URL=https://office.test/core/api\nOMBRIX_PROBE_HOST=from-dotenv.test\n");
  auto report = run();
  ::unsetenv("OMBRIX_PROBE_HOST");
  EXPECT_THAT(probed, ::testing::ElementsAre("from-dotenv.test"));
  EXPECT_THAT(line(report, "network").detail, HasSubstr("ping from-dotenv.test"));
}

TEST_F(DoctorTest, NetworkBackOfficeAndClock) {
  // Replaces the fake that records, so probed gets no entry from this run.
  seams.canPhoneHome = [](const std::string&) { return false; };
  // An error from the transfer itself, with no HTTP status. That is what fails the check, whereas
  // a 404 passes it.
  http->answer = fail(R"(GET "https://office.test/core/api": SSL certificate problem: unable to get local issuer certificate)");
  synchronised = false;
  auto report = run();
  EXPECT_EQ(line(report, "network").level, Level::Fail);
  auto office = line(report, "back office");
  EXPECT_EQ(office.level, Level::Fail);
  EXPECT_THAT(office.detail, HasSubstr("SSL certificate problem"));
  auto clock = line(report, "clock");
  EXPECT_EQ(clock.level, Level::Warn);
  EXPECT_EQ(clock.detail, "not synchronised, it says 2026-03-04 09:00 UTC");
  // The network and the back office bring this about. The clock adds a warning, and warnings leave
  // the status at 0.
  EXPECT_EQ(report.exitStatus(), 1);
}

TEST_F(DoctorTest, AClockNotSynchronisedAloneOnlyWarns) {
  // Here the state cannot be read at all, while the test above has it read as false. Both come out
  // as a warning.
  synchronised = fail("ntp_adjtime: Operation not permitted");
  auto report = run();
  EXPECT_EQ(line(report, "clock").level, Level::Warn);
  EXPECT_EQ(report.exitStatus(), 0);
}

TEST_F(DoctorTest, ABrokerThatRefusesTheLoginFailsNamingTheBroker) {
  brokerError = Error("403 ACCESS_REFUSED - Login was refused using authentication mechanism PLAIN");
  auto report = run();
  auto broker = line(report, "broker");
  EXPECT_EQ(broker.level, Level::Fail);
  EXPECT_THAT(broker.detail, HasSubstr("cannot log in to amqp://***@broker.test:5672/ within 10 s: 403 ACCESS_REFUSED"));
  // With no login nothing is known about the queues, so the line is left out rather than reported
  // as a second failure.
  EXPECT_FALSE(has(report, "served queues"));
  EXPECT_EQ(report.exitStatus(), 1);
}

TEST_F(DoctorTest, ServedQueuesWithoutAConsumerOrMissingAreNamed) {
  dir.write("ombrix.conf", pairedConf("0dd40205,0fe00100"));
  devices.push_back(marked("HID", "0fe0", "0100"));
  // One queue is there without a consumer and the next does not exist. 42-0dd4-0205 is not
  // entered, so the fake calls it healthy and the detail must not name it.
  queues["42-main"] = {"42-main", true, 0, "classic", ""};
  queues["42-0fe0-0100"] = {"42-0fe0-0100", false, 0, std::nullopt, ""};
  auto report = run();
  EXPECT_THAT(askedQueues, ElementsAre("42-main", "42-0dd4-0205", "42-0fe0-0100"));
  auto served = line(report, "served queues");
  EXPECT_EQ(served.level, Level::Fail);
  EXPECT_EQ(served.detail, "no consumer on 42-main, missing: 42-0fe0-0100");
  EXPECT_EQ(report.exitStatus(), 1);
}

// OMBRIX_QUEUE_TYPE against the type the broker has: the line says both, and which side to change.
TEST_F(DoctorTest, TheQueueTypeConfiguredAndTheBrokersAreComparedAndTheFixNamesTheSideToChange) {
  // If the broker has classic or quorum, the advice is to make the setting follow it. For a stream
  // queue, or one refused over another argument, no value of the setting would match, so the
  // advice is to change the broker.
  struct Case {
    std::string setting;                    // in .env; empty: not set
    std::optional<std::string> brokerType;  // of 42-main; none: refused for another reason
    Level level;
    std::string detail, fix;
  } cases[] = {
      {"", "classic", Level::Ok, "classic (OMBRIX_QUEUE_TYPE), as the broker has every queue that exists", ""},
      {"quorum", "quorum", Level::Ok, "quorum (OMBRIX_QUEUE_TYPE), as the broker has every queue that exists", ""},
      {"", "quorum", Level::Fail, "OMBRIX_QUEUE_TYPE is classic, but the broker has 42-main (quorum)",
       "set OMBRIX_QUEUE_TYPE=quorum in .env"},
      {"quorum", "classic", Level::Fail, "OMBRIX_QUEUE_TYPE is quorum, but the broker has 42-main (classic)",
       "set OMBRIX_QUEUE_TYPE=classic in .env"},
      {"quorum", "stream", Level::Fail, "OMBRIX_QUEUE_TYPE is quorum, but the broker has 42-main (stream)",
       "Change the broker"},
      {"quorum", std::nullopt, Level::Fail,
       "OMBRIX_QUEUE_TYPE is quorum, but refused as declared: 42-main (PRECONDITION_FAILED - inequivalent arg "
       "'x-single-active-consumer')",
       "Change the broker"},
  };
  for (const auto& c : cases) {
    dir.write(".env", "OMBRIX_CORE_API_URL=https://office.test/core/api\n" +
                          (c.setting.empty() ? "" : "OMBRIX_QUEUE_TYPE=" + c.setting + "\n"));
    ::unsetenv("OMBRIX_QUEUE_TYPE");
    // Just 42-main is entered. The printer's queue takes whatever type is asked for, so it never
    // adds to the mismatch.
    queues["42-main"] = {"42-main", true, 1, c.brokerType,
                         c.brokerType ? "" : "PRECONDITION_FAILED - inequivalent arg 'x-single-active-consumer'"};
    auto report = run();
    auto type = line(report, "queue type");
    EXPECT_EQ(type.level, c.level) << c.detail;
    EXPECT_EQ(type.detail, c.detail);
    // Compared as equal to empty, because a search for an empty substring would match any advice.
    if (c.fix.empty()) {
      EXPECT_EQ(type.advice, "");
    } else {
      EXPECT_THAT(type.advice, HasSubstr(c.fix)) << c.detail;
    }
  }
}

TEST_F(DoctorTest, OnlyThePeripheralsTheServiceServesAreAskedFor) {
  std::string remembered = "bad";
  // The number goes in as four hex digits before a fixed product id: 0 gives 00000205, 30 gives
  // 001e0205 and the last, 39, gives 00270205.
  for (int i = 0; i < 40; ++i) remembered += fmt::format(",{:04x}0205", i);
  dir.write("ombrix.conf", pairedConf(remembered));
  run();
  ASSERT_EQ(askedQueues.size(), 32u);  // the device's queue and 31 peripherals: the first entry counts, unserved
  EXPECT_EQ(askedQueues[1], "42-0000-0205");
  // The entry "bad" uses up the first of 32 places and gets no queue. The numbers 0 to 30 take the
  // other 31, and 30 is 1e in hex.
  EXPECT_EQ(askedQueues.back(), "42-001e-0205");
}

TEST_F(DoctorTest, ReceiptPrinters) {
  struct Case {
    std::string name;
    bool present;
    std::optional<SpoolerQueue> queue;
    Level level;
    std::string detail;
    std::string advice;
  };
  // A queue that is missing, stopped, rejecting or not raw fails, plugged in or not. A printer
  // that is merely unplugged, with its queue in order, warns.
  const Case cases[] = {
      {"fine", true, kGoodQueue, Level::Ok, "present; spooler queue 0dd4-0205 enabled, accepting, raw", ""},
      {"no queue", true, std::nullopt, Level::Fail, "present; no spooler queue 0dd4-0205", "lpadmin -p 0dd4-0205 -E -v"},
      {"stopped", true, SpoolerQueue{false, true, true, "usb://x"}, Level::Fail, "0dd4-0205 stopped", "cupsenable 0dd4-0205"},
      {"rejecting", true, SpoolerQueue{true, false, true, "usb://x"}, Level::Fail, "0dd4-0205 rejecting jobs",
       "cupsaccept 0dd4-0205"},
      {"driver", true, SpoolerQueue{true, true, false, "usb://x"}, Level::Fail, "not raw", "-m raw"},
      {"unplugged", false, kGoodQueue, Level::Warn, "absent; spooler queue 0dd4-0205 enabled", "Plug it in"},
      {"unplugged, no queue", false, std::nullopt, Level::Fail, "absent; no spooler queue 0dd4-0205",
       "lpadmin -p 0dd4-0205"},
  };
  for (const auto& c : cases) {
    SetUp();
    if (!c.present) devices.clear();
    spooler["0dd4-0205"] = c.queue;
    if (!c.queue) spooler.erase("0dd4-0205");
    auto report = run();
    // The kind of device comes from its udev event. When it is unplugged just the remembered ids
    // are left, so the line can say no more than "peripheral".
    auto got = line(report, c.present ? "receipt printer 0dd4:0205" : "peripheral 0dd4:0205");
    EXPECT_EQ(got.level, c.level) << c.name;
    EXPECT_THAT(got.detail, HasSubstr(c.detail)) << c.name;
    if (!c.advice.empty()) {
      EXPECT_THAT(got.advice, HasSubstr(c.advice)) << c.name;
    }
    EXPECT_EQ(report.exitStatus(), c.level == Level::Fail ? 1 : 0) << c.name;
    // Checks one line of the text in full: the port status still follows when the queue is
    // missing, and the advice comes after the arrow.
    if (c.name == "no queue") {
      EXPECT_THAT(report.text(), HasSubstr("FAIL receipt printer 0dd4:0205: present; no spooler queue 0dd4-0205; paper ok, online, no error -> "));
    }
  }
}

TEST_F(DoctorTest, APrintersPortStatus) {
  using Outcome = checks::PortReading::Outcome;
  struct Case {
    std::string name;
    checks::PortReading port;
    Level level;
    std::string detail;
    std::string advice;
  };
  // Bit 0x20 means out of paper, 0x10 online, and 0x08 no error, so an error shows as that last
  // bit being clear. 0x38 is out of paper but online without error, 0x08 is offline, 0x10 is
  // online with an error, and 0x30 is out of paper with an error.
  const Case cases[] = {
      {"all well", {Outcome::Read, checks::DecodePortStatus(0x18), ""}, Level::Ok,
       "raw, device usb://Acme/TM?serial=1; paper ok, online, no error", ""},
      {"out of paper", {Outcome::Read, checks::DecodePortStatus(0x38), ""}, Level::Warn, "; out of paper", "Load paper"},
      {"offline", {Outcome::Read, checks::DecodePortStatus(0x08), ""}, Level::Warn, "; offline", "online button"},
      {"in error", {Outcome::Read, checks::DecodePortStatus(0x10), ""}, Level::Warn, "; in error", "paper jam"},
      {"out of paper and in error", {Outcome::Read, checks::DecodePortStatus(0x30), ""}, Level::Warn,
       "; out of paper, in error", "Load paper"},
      {"printing", {Outcome::Held, {}, "no printer node: the spooler is printing"}, Level::Ok,
       "; port status not read (no printer node: the spooler is printing)", ""},
      {"no answer", {Outcome::Failed, {}, "LPGETSTATUS /dev/usb/lp0: Input/output error"}, Level::Warn,
       "; port status unknown: LPGETSTATUS /dev/usb/lp0: Input/output error", "plug it in again"},
  };
  for (const auto& c : cases) {
    SetUp();
    port = c.port;
    auto report = run();
    auto got = line(report, "receipt printer 0dd4:0205");
    EXPECT_EQ(got.level, c.level) << c.name;
    EXPECT_THAT(got.detail, HasSubstr(c.detail)) << c.name;
    EXPECT_THAT(got.advice, HasSubstr(c.advice)) << c.name;
    // One reading for each run, and for the right device.
    EXPECT_THAT(askedPort, ElementsAre("0dd4:0205")) << c.name;
  }
  // Not plugged in, it is not asked.
  SetUp();
  // SetUp has emptied askedPort, so an entry in it after this run could come from nothing but this
  // run.
  devices.clear();
  (void)run();
  EXPECT_THAT(askedPort, ElementsAre());
}

TEST_F(DoctorTest, ASpoolerThatCannotBeAskedFails) {
  // Not the same as a missing queue: the advice is to start the spooler, not to add a queue.
  spoolerError = Error("Bad file descriptor");
  auto got = line(run(), "receipt printer 0dd4:0205");
  EXPECT_EQ(got.level, Level::Fail);
  EXPECT_THAT(got.advice, HasSubstr("systemctl start cups"));
}

TEST_F(DoctorTest, CashDrawers) {
  struct Case {
    std::string name;
    // True or false when the question could be answered, an error when it could not. The last is a
    // warning, since it does not show that the drawer is closed to the service.
    Result<bool> mayOpen;
    Level level;
    std::string detail;
  };
  const Case cases[] = {
      {"open to the service", true, Level::Ok, "present; user ombrix may open /dev/bus/usb/001/004"},
      {"closed to it", false, Level::Fail, "present; user ombrix may not open /dev/bus/usb/001/004"},
      {"no such user", fail("no user ombrix"), Level::Warn, "cannot tell whether user ombrix may open"},
  };
  for (const auto& c : cases) {
    SetUp();
    dir.write("ombrix.conf", pairedConf("0dd40205,0fe00100"));
    // Upper case here, lower case in ombrix.conf and in the name of the line: the ids have to
    // match whatever their case.
    devices.push_back(marked("HID", "0FE0", "0100"));
    drawerOpen = c.mayOpen;
    auto report = run();
    auto got = line(report, "cash drawer 0fe0:0100");
    EXPECT_EQ(got.level, c.level) << c.name;
    EXPECT_THAT(got.detail, HasSubstr(c.detail)) << c.name;
    EXPECT_THAT(askedSpooler, ElementsAre("0dd4-0205")) << c.name << ": a drawer has no spooler queue";
  }
}

TEST_F(DoctorTest, DevicesPluggedInButNotRememberedByAPairedBox) {
  devices.push_back(marked("LP", "04b8", "0e15"));
  // The queue is in order, so the warning can come only from the printer not being in ombrix.conf.
  spooler["04b8-0e15"] = kGoodQueue;
  auto got = line(run(), "receipt printer 04b8:0e15");
  EXPECT_EQ(got.level, Level::Warn);
  EXPECT_THAT(got.detail, HasSubstr("not remembered yet"));
}

TEST_F(DoctorTest, NoPeripheralAtAllWarns) {
  // Nothing remembered and nothing plugged in leaves no device to name, so a single line called
  // "peripherals" stands for them.
  dir.write("ombrix.conf", pairedConf(""));
  devices.clear();
  auto got = line(run(), "peripherals");
  EXPECT_EQ(got.level, Level::Warn);
}

TEST_F(DoctorTest, ServiceState) {
  struct Case {
    Result<std::optional<ServiceState>> state;
    std::optional<Level> level;
  };
  // Without systemd there is no service line at all. "activating" alone does not decide the level:
  // with "start" the service is still coming up and warns, with "auto-restart" it has ended and
  // waits to be started again, which fails.
  const Case cases[] = {
      {std::optional<ServiceState>(), std::nullopt},
      {std::optional<ServiceState>(ServiceState{"active", "running", "serving 2 queues"}), Level::Ok},
      {std::optional<ServiceState>(ServiceState{"activating", "start", "waiting for the network"}), Level::Warn},
      {std::optional<ServiceState>(ServiceState{"failed", "failed", ""}), Level::Fail},
      {std::optional<ServiceState>(ServiceState{"activating", "auto-restart", ""}), Level::Fail},
      {fail("Failed to connect to bus"), Level::Warn},
  };
  for (const auto& c : cases) {
    SetUp();
    service = c.state;
    auto report = run();
    EXPECT_EQ(has(report, "service"), c.level.has_value());
    if (c.level) {
      EXPECT_EQ(line(report, "service").level, *c.level) << report.text();
    }
  }
}

// Whatever a seam's error says, the password, the whole connection string and the token never show.
TEST_F(DoctorTest, NoOutputEverHoldsThePasswordOrTheToken) {
  // Each source of text gets a secret of its own from here on: the office URL, the errors of the
  // broker, the back office and the spooler, and the status text of the service.
  dir.write(".env", std::string("OMBRIX_CORE_API_URL=https://office:") + kPassword + "@office.test/core/api\n");
  brokerError = Error(std::string("login as box42:") + kPassword + " refused for " + kBroker);
  http->answer = fail(std::string("Bearer ") + kToken + " rejected");
  spoolerError = Error(std::string("device ipp://u:") + kPassword + "@host/x");
  service = std::optional<ServiceState>(ServiceState{"failed", "failed", std::string("token ") + kToken});
  auto report = run();
  for (const std::string& out : {report.text(), report.json()}) {
    EXPECT_THAT(out, Not(HasSubstr(kPassword))) << out;
    EXPECT_THAT(out, Not(HasSubstr(kToken))) << out;
    EXPECT_THAT(out, Not(HasSubstr(kBroker))) << out;
    // Shows that the broker is still named, so the checks above do not pass merely because the
    // line is missing.
    EXPECT_THAT(out, HasSubstr("amqp://***@broker.test:5672/")) << out;
  }
}

TEST_F(DoctorTest, JsonGivesTheSameChecks) {
  // Leaves the printer without its queue, which gives the report a failed check with advice to
  // look for.
  spooler.clear();
  auto report = run();
  auto doc = nlohmann::json::parse(report.json());
  EXPECT_EQ(doc["ok"], false);
  ASSERT_EQ(doc["checks"].size(), report.checks().size());
  // The ninth check, in the order that the healthy box's test lays down.
  const auto& printer = doc["checks"][8];
  EXPECT_EQ(printer["status"], "FAIL");
  EXPECT_EQ(printer["check"], "receipt printer 0dd4:0205");
  EXPECT_EQ(printer["detail"], "present; no spooler queue 0dd4-0205; paper ok, online, no error");
  EXPECT_THAT(printer["advice"].get<std::string>(), HasSubstr("lpadmin"));
  // A check without advice leaves the key out instead of giving an empty string.
  EXPECT_FALSE(doc["checks"][0].contains("advice"));
}

TEST_F(DoctorTest, TextFromOutsideCannotForgeALine) {
  devices = {marked("LP", "0dd4", "0205")};
  // Printed as it is, the line break would start a new line that reads like a finding about the
  // service.
  spooler["0dd4-0205"] = SpoolerQueue{true, true, true, "usb://x\nOK   service: fine"};
  auto text = run().text();
  // The break must come out as a backslash and an n, within the printer's own line.
  EXPECT_THAT(text, HasSubstr("usb://x\\nOK   service: fine"));
}

// ---- the real seams' own logic ------------------------------------------------------------

TEST(MayReadWrite, OnlyTheClassThatAppliesCounts) {
  struct Case {
    // The owner, group and mode of the device node. The user and groups below are those of whoever
    // wants to open it.
    std::uint32_t uid, gid, mode;
    std::uint32_t user;
    std::vector<std::uint32_t> groups;
    bool may;
  };
  // The owner's bits apply to the owner, otherwise the group's to a member, otherwise the others';
  // the first class that fits decides, and it needs both read and write. With 0606 and group 46,
  // user 995 is a member and gets the middle digit, 0, so the answer is no although others may.
  const Case cases[] = {
      {0, 995, 0660, 995, {995}, true},       // the package's rule: group ombrix, 0660
      {0, 0, 0664, 995, {995}, false},        // udev's default: root's group, others read only
      {995, 0, 0400, 995, {995}, false},      // the owner's bits alone count for the owner
      {995, 995, 0066, 995, {995}, false},    // even when group and others may
      {0, 46, 0660, 995, {995, 46}, true},    // a supplementary group
      {0, 46, 0606, 995, {995, 46}, false},   // a member is judged by the group's bits only
      {0, 0, 0666, 995, {995}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MayReadWrite(c.uid, c.gid, c.mode, c.user, c.groups), c.may) << std::oct << c.mode;
}

TEST(UsbNodeOf, FollowsTheRawHidNodeToItsUsbDevice) {
  testing::TempDir sys;
  const std::string usb = "devices/pci0000:00/usb1/1-1";
  // The event names the hidraw node, several levels below the USB device directory that holds
  // busnum and devnum.
  const std::string hidraw = usb + "/1-1:1.0/0003:0FE0:0100.0001/hidraw/hidraw0";
  fs::create_directories(sys / hidraw);
  // In sysfs the node's "device" link leads back to the HID device, which lies inside the USB
  // device's directory.
  fs::create_symlink(sys / (usb + "/1-1:1.0/0003:0FE0:0100.0001"), sys / (hidraw + "/device"));
  sys.write(usb + "/busnum", "1\n");
  // With a line break at the end, as sysfs gives it, which must not get into the path.
  sys.write(usb + "/devnum", "14\n");
  platform::UdevEvent event{"add", "/" + hidraw, {}};
  auto node = UsbNodeOf(event, sys.path());
  ASSERT_TRUE(node) << node.error().text();
  // Both numbers are padded to three digits: bus 1 becomes 001 and device 14 becomes 014.
  EXPECT_EQ(*node, "/dev/bus/usb/001/014");

  // With one of the two numbers gone the result must be an error, not a path made from what is
  // left.
  fs::remove(sys / (usb + "/devnum"));
  EXPECT_FALSE(UsbNodeOf(event, sys.path()));
}

// Notes each call as one list, the program first and then its arguments, and returns the same
// output every time.
class FakeRunner final : public platform::ProcessRunner {
 public:
  Result<platform::ProcessOutput> output;
  std::vector<std::vector<std::string>> calls;
  Result<platform::ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) override {
    std::vector<std::string> call{program};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
    return output;
  }
};

TEST(ServiceStateOf, AsksSystemctlOnlyWhenSystemdRuns) {
  testing::TempDir run;
  FakeRunner runner;
  runner.output = platform::ProcessOutput{0, 0, false, "ActiveState=active\nSubState=running\nStatusText=serving 3 queues\n", ""};
  // The last argument is the directory whose presence shows that systemd runs. When it is absent
  // the result is a success that holds nothing, and no process is started.
  auto none = ServiceStateOf("ombrix.service", runner, run / "absent");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(runner.calls.empty());

  auto state = ServiceStateOf("ombrix.service", runner, run.path());
  // Two layers: the call succeeded, and there is a state in it. The lines below read through both,
  // so the test has to stop here if either is missing.
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->activeState, "active");
  EXPECT_EQ((*state)->subState, "running");
  EXPECT_EQ((*state)->statusText, "serving 3 queues");
  // The "--" ends the options, so the unit's name is taken as a name whatever it begins with.
  EXPECT_THAT(runner.calls.at(0), ElementsAre("systemctl", "show", "--property=ActiveState,SubState,StatusText", "--",
                                              "ombrix.service"));

  // An exit status other than 0 is an error, not "no service". The doctor turns such an error into
  // a warning.
  runner.output = platform::ProcessOutput{1, 0, false, "", "Failed to connect to bus"};
  EXPECT_FALSE(ServiceStateOf("ombrix.service", runner, run.path()));
}

}  // namespace
}  // namespace ombrix::doctor
