// The whole service end to end: the real binary in a network namespace of its own, a real broker,
// the back-office stand-in, real udev events over netlink, stand-in ping and lpr on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "bus/requester.hpp"
#include "support/backoffice_standin.hpp"
#include "support/broker.hpp"
#include "support/child.hpp"
#include "support/path_scripts.hpp"
#include "support/temp_dir.hpp"
#include "support/uevent.hpp"
#include "tools/request.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Answer;

// ping answers unless the file "offline" exists beside it; lpr keeps each job's arguments and bytes.
constexpr const char* kPing =
    "d=$(dirname \"$0\")\n"
    "if [ -e \"$d/offline\" ]; then printf '1 packets transmitted, 0 received, 100%% packet loss\\n'; exit 1; fi\n"
    "printf '1 packets transmitted, 1 received, 0%% packet loss, time 0ms\\n'\n";
constexpr const char* kLpr =
    "d=$(dirname \"$0\")/jobs; mkdir -p \"$d\"\n"
    "n=$(ls \"$d\" | grep -c '\\.bin$')\n"
    "printf '%s\\n' \"$@\" > \"$d/$n.args\"\n"
    "cat \"$3\" > \"$d/$n.tmp\" && mv \"$d/$n.tmp\" \"$d/$n.bin\"\n";

// The service says it monitors udev before its socket is bound: an event sent in between is lost.
bool listening(testing::Child& service) {
  return service.waitForOutput("Monitoring UEvent kernel message to user-space...", std::chrono::seconds(20)) &&
         testing::listensToUdevEvents(service.pid(), std::chrono::seconds(20));
}

const std::vector<std::string> kActivationReceipt = {"\x1b\x40", "\x1b\x64\x05", "\x1d\x21\x10", "Aktiveringskode",
                                                     "\x1b\x64\x01", "\x1d\x21\x30", "CODE-7", "\x1b\x64\x01",
                                                     "\x1b\x64\x08", "\x0a\x1b\x69"};

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    brokerDir = new testing::TempDir();
    broker = testing::Broker::Start(brokerDir->path() / "broker").release();
  }
  static void TearDownTestSuite() {
    delete broker;
    delete brokerDir;
  }

  void SetUp() override {
    scripts.add("ping", kPing);
    scripts.add("lpr", kLpr);
    fs::create_directory(dir / "work");
    dir.write("work/.env", "OMBRIX_CORE_API_URL=" + office.url() + "/core/api\n");
  }

  std::unique_ptr<testing::Child> start(const std::string& name) {
    return std::make_unique<testing::Child>(testing::ChildOptions{
        {OMBRIX_BINARY, "-v"}, dir / "work", {{"PATH", scripts.isolatedPath()}, {"OMBRIX_PROBE_HOST", "probe.test"}},
        dir / name});
  }
  std::vector<std::string> jobs() const {
    std::vector<std::string> out;
    for (int i = 0; fs::exists(scripts.dir() / "jobs" / (std::to_string(i) + ".bin")); ++i)
      out.push_back(testing::readFile(scripts.dir() / "jobs" / (std::to_string(i) + ".bin")));
    return out;
  }
  static void plugIn(const std::string& type, const std::string& vendor, const std::string& product, int seq) {
    auto error = testing::sendUdevEvent({"ACTION=add", "DEVPATH=/devices/pci0000:00/usb1/1-1/1-1:1.0/x" + std::to_string(seq),
                                         "SUBSYSTEM=" + std::string(type == "LP" ? "usbmisc" : "hidraw"),
                                         "SEQNUM=" + std::to_string(seq), "DEVICETYPE=" + type, "VENDORID=" + vendor,
                                         "PRODUCTID=" + product, "MANUFACTURER=Acme Corp", "PRODUCT=Model 9",
                                         "DEVNAME=/dev/usb/lp0"});
    ASSERT_EQ(error, "");
  }
  std::string conf() const { return dir.read("work/ombrix.conf"); }
  std::vector<testing::RecordedRequest> requestsTo(const std::string& path) const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : office.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  static bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  std::string request(const std::string& queue, const std::string& body, std::chrono::milliseconds timeout = 10s) {
    auto reply = tools::request(broker->url(), queue, body, timeout);
    return reply ? *reply : "<" + reply.error().text() + ">";
  }

  static testing::TempDir* brokerDir;
  static testing::Broker* broker;
  testing::TempDir dir;
  testing::PathScripts scripts;
  testing::BackofficeStandin office;
};

testing::TempDir* EndToEnd::brokerDir = nullptr;
testing::Broker* EndToEnd::broker = nullptr;

// The first start online, a printer plugged in, pairing, the printer served; then a restart.
TEST_F(EndToEnd, ProvisioningDiscoveryAndRestart) {
  const std::string base = "/core/api/ombrixes";
  office.script(base, {{200, R"({"activationCode":"CODE-7","deviceIdentifier":"dev-701","ombrixId":701})"}});
  office.script(base + "/701", {{400, R"({"error":"authorization_pending"})"},
                                {200, R"({"connectionString":")" + broker->url() + R"(","ombrixToken":"tok-701"})"}});
  office.script(base + "/701/peripherals", {{201, R"({"identifier":"701-0dd4-0205"})"}});

  auto first = start("first");
  ASSERT_TRUE(eventually([&] { return conf().find("OMBRIX_IDENTIFIER=dev-701\n") != std::string::npos; }, 20s))
      << first->output();
  ASSERT_TRUE(listening(*first)) << first->output();
  EXPECT_TRUE(jobs().empty());
  EXPECT_TRUE(requestsTo(base + "/701").empty()) << "no poll without a printer";

  plugIn("LP", "0dd4", "0205", 1);
  ASSERT_TRUE(eventually([&] { return conf().find("OMBRIX_PERIPHERALS=0dd40205\n") != std::string::npos; }, 40s))
      << first->output();
  EXPECT_EQ(jobs(), kActivationReceipt);
  EXPECT_EQ(requestsTo(base + "/701").size(), 3u);  // pending, issued, token
  EXPECT_EQ(conf(), "OMBRIX_IDENTIFIER=dev-701\nOMBRIX_ACTIVATION_CODE=CODE-7\nOMBRIX_OMBRIX_ID=701\n"
                    "OMBRIX_CONNECTION_STRING=" + broker->url() + "\nOMBRIX_PERIPHERALS=0dd40205\nOMBRIX_TOKEN=tok-701\n");
  auto registered = requestsTo(base + "/701/peripherals");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].header("Authorization"), "Bearer tok-701");
  EXPECT_EQ(registered[0].body, R"({"identifier":"701-0dd4-0205","name":"Acme Corp - Model 9","type":"RECEIPT_PRINTER"})");

  ASSERT_TRUE(first->waitForOutput("Open queue: 701-0dd4-0205\n", 20s)) << first->output();
  EXPECT_EQ(request("701-0dd4-0205", std::string("\x1b@receipt\0\xff", 11)), "OK");
  ASSERT_EQ(jobs().size(), 11u);
  EXPECT_EQ(jobs().back(), std::string("\x1b@receipt\0\xff", 11));
  EXPECT_EQ(request("701-main", "version"), "v0.1.1\n") << "the device queue is served at once, without a restart";

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(10s), 0);
  EXPECT_THAT(first->output(), HasSubstr("Shutting down Ombrix...\n"));

  auto second = start("second");
  ASSERT_TRUE(listening(*second)) << second->output();
  ASSERT_TRUE(second->waitForOutput("Open queue: 701-main\n", 20s)) << second->output();
  ASSERT_TRUE(second->waitForOutput("Open queue: 701-0dd4-0205\n", 20s)) << second->output();
  EXPECT_EQ(request("701-main", "version"), "v0.1.1\n");
  EXPECT_EQ(request("701-main", "open"), "unknown action");
  EXPECT_EQ(request("701-0dd4-0205", "again"), "OK");
  EXPECT_EQ(requestsTo(base + "/701/peripherals").size(), 1u) << "remembered peripherals are not registered again";
  EXPECT_EQ(requestsTo(base).size(), 1u);
  second->signal(SIGINT);
  EXPECT_EQ(second->wait(10s), 0);
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

std::string provisioned(int ombrixId, const std::string& connection, const std::string& peripherals) {
  return fmt::format("OMBRIX_IDENTIFIER=dev-{0}\nOMBRIX_ACTIVATION_CODE=CODE-7\nOMBRIX_OMBRIX_ID={0}\n"
                     "OMBRIX_CONNECTION_STRING={1}\nOMBRIX_PERIPHERALS={2}\nOMBRIX_TOKEN={3}\n",
                     ombrixId, connection, peripherals, connection.empty() ? "" : "tok");
}

// The broker is down when the box starts (a box that boots before the shop's router): its queues
// are served once the broker is up, without a restart or a re-plug.
TEST_F(EndToEnd, QueuesAreServedOnceTheBrokerComesUp) {
  dir.write("work/ombrix.conf", provisioned(704, broker->url(), "0dd40205"));
  broker->stop();
  struct Restart {
    bool pending = true;
    ~Restart() {
      if (pending) broker->start();
    }
  } restart;
  auto device = start("device");
  ASSERT_TRUE(eventually([&] { return count(device->output(), "Failed to connect to RabbitMQ: ") >= 2; }, 20s))
      << device->output();

  broker->start();  // returns once the broker takes logins
  restart.pending = false;
  const auto up = std::chrono::steady_clock::now();
  auto answered = [&](const std::string& queue, const std::string& body, const std::string& reply) {
    while (std::chrono::steady_clock::now() - up < 15s)
      if (request(queue, body, 2s) == reply) return true;
    return false;
  };
  EXPECT_TRUE(answered("704-main", "version", "v0.1.1\n")) << device->output();
  EXPECT_TRUE(answered("704-0dd4-0205", "receipt", "OK")) << device->output();
  EXPECT_LE(std::chrono::steady_clock::now() - up, 15s);
  EXPECT_EQ(count(device->output(), "Failed to connect to RabbitMQ: "), 2u) << "the retries are silent";
  EXPECT_EQ(count(device->output(), "Open queue: 704-main\n"), 1u);
  EXPECT_EQ(count(device->output(), "Open queue: 704-0dd4-0205\n"), 1u);
  device->signal(SIGTERM);
  EXPECT_EQ(device->wait(10s), 0);
}

// ombrix.conf lies on a full file system while the box polls for its connection string: every
// save fails, the box polls at most once per 10 s, and the file stays as it was.
TEST_F(EndToEnd, AFullDiskWhilePollingPollsOncePerTenSecondsAndKeepsTheFile) {
  if (platform::systemProcessRunner().run("unshare", {"--mount", "true"}).value_or(platform::ProcessOutput{}).exitStatus != 0)
    GTEST_SKIP() << "no private mount namespace here";
  const std::string base = "/core/api/ombrixes";
  office.script(base + "/705",
                {{200, R"({"connectionString":")" + broker->url() + R"(","ombrixToken":"tok-705"})"}});
  const std::string before = provisioned(705, "", "");
  dir.write("work/ombrix.conf", before);
  fs::create_directory(dir / "small");
  // A 64 KiB tmpfs over the working directory, seeded and filled to the last block, in a mount
  // namespace of the service's own; the test reads it through /proc/PID/root.
  const char* script =
      "mount -t tmpfs -o size=64k tmpfs \"$1\" && cp \"$2/.env\" \"$2/ombrix.conf\" \"$1/\" && "
      "{ dd if=/dev/zero of=\"$1/filler\" bs=4k 2>/dev/null; cd \"$1\"; } && exec \"$3\" -v";
  testing::Child device({{"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script, "sh",
                          (dir / "small").string(), (dir / "work").string(), OMBRIX_BINARY},
                         dir.path(),
                         {{"PATH", scripts.isolatedPath()}, {"OMBRIX_PROBE_HOST", "probe.test"}},
                         dir / "device"});
  ASSERT_TRUE(listening(device)) << device.output();
  plugIn("LP", "0dd4", "0205", 5);

  std::vector<std::chrono::steady_clock::time_point> polls;
  const auto end = std::chrono::steady_clock::now() + 40s;
  while (polls.size() < 3 && std::chrono::steady_clock::now() < end) {
    while (requestsTo(base + "/705").size() > polls.size()) polls.push_back(std::chrono::steady_clock::now());
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(polls.size(), 3u) << device.output();
  for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i] - polls[i - 1], 9500ms) << i;
  EXPECT_THAT(device.output(), HasSubstr("No space left on device"));

  const fs::path small = fs::path("/proc") / std::to_string(device.pid()) / "root" / (dir / "small").relative_path();
  EXPECT_EQ(testing::readFile(small / "ombrix.conf"), before);
  std::vector<std::string> files;
  for (auto& entry : fs::directory_iterator(small)) files.push_back(entry.path().filename());
  EXPECT_THAT(files, ::testing::UnorderedElementsAre(".env", "ombrix.conf", "filler")) << "no temporary file is left";
  device.signal(SIGTERM);
  EXPECT_EQ(device.wait(10s), 0);
}

// A USB gadget that cycles through ids: 32 printers are remembered and served, the rest ignored,
// and ombrix.conf still loads at the next start.
TEST_F(EndToEnd, FortyPrintersServeThirtyTwoAndTheFileStillLoads) {
  const std::string base = "/core/api/ombrixes";
  office.script(base + "/706/peripherals", {{201, R"({"identifier":"706"})"}});
  dir.write("work/ombrix.conf", provisioned(706, broker->url(), ""));
  auto first = start("first");
  ASSERT_TRUE(listening(*first)) << first->output();
  for (int i = 0; i < 40; ++i) plugIn("LP", "0dd4", fmt::format("{:04x}", 0x1000 + i), 100 + i);
  ASSERT_TRUE(eventually([&] { return count(first->output(), "Too many peripherals, ignoring 0dd4:") == 8 &&
                                      count(first->output(), "Open queue: 706-0dd4-") == 32; }, 60s))
      << first->output();
  for (int i = 32; i < 40; ++i)
    EXPECT_THAT(first->output(), HasSubstr(fmt::format("Too many peripherals, ignoring 0dd4:{:04x}\n", 0x1000 + i)));
  EXPECT_EQ(requestsTo(base + "/706/peripherals").size(), 32u);
  std::string remembered;
  for (int i = 0; i < 32; ++i) remembered += fmt::format("{}0dd4{:04x}", i ? "," : "", 0x1000 + i);
  EXPECT_EQ(conf(), provisioned(706, broker->url(), remembered));
  EXPECT_EQ(request("706-0dd4-101f", "last"), "OK");
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(10s), 0);

  auto second = start("second");
  ASSERT_TRUE(eventually([&] { return count(second->output(), "Open queue: 706-") == 33; }, 60s)) << second->output();
  EXPECT_EQ(request("706-main", "version"), "v0.1.1\n");
  EXPECT_EQ(requestsTo(base + "/706/peripherals").size(), 32u);
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(10s), 0);
}

// Resident memory of a process in kB, from /proc.
long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// A large request on the device queue and on a printer queue leaves no memory behind.
TEST_F(EndToEnd, MemoryComesBackAfterLargeRequests) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
#endif
  dir.write("work/ombrix.conf", "OMBRIX_IDENTIFIER=dev-704\nOMBRIX_ACTIVATION_CODE=C\nOMBRIX_OMBRIX_ID=704\n"
                                "OMBRIX_CONNECTION_STRING=" + broker->url() + "\nOMBRIX_PERIPHERALS=0dd40205\n"
                                "OMBRIX_TOKEN=tok-704\n");
  auto service = start("service");
  ASSERT_TRUE(service->waitForOutput("Open queue: 704-main\n", 20s)) << service->output();
  ASSERT_TRUE(service->waitForOutput("Open queue: 704-0dd4-0205\n", 20s)) << service->output();
  // Every thread and buffer that a request touches exists before the first figure.
  EXPECT_EQ(request("704-main", "version"), "v0.1.1\n");
  EXPECT_EQ(request("704-0dd4-0205", "small"), "OK");
  std::this_thread::sleep_for(1s);
  const long before = residentKb(service->pid());
  ASSERT_GT(before, 0);

  std::string body(16 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(request("704-main", body, 60s), "unknown action");
  EXPECT_EQ(request("704-0dd4-0205", body, 60s), "OK");
  auto printed = jobs();
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_TRUE(printed[1] == body) << "the print file holds the body unchanged";

  std::this_thread::sleep_for(3s);
  const long after = residentKb(service->pid());
  EXPECT_LE(after, before * 3 / 2) << "resident memory before: " << before << " kB, after: " << after << " kB";
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(10s), 0);
}

TEST_F(EndToEnd, ATerminationSignalEndsPolling) {
  const std::string base = "/core/api/ombrixes";
  office.script(base, {{200, R"({"activationCode":"CODE-7","deviceIdentifier":"dev-702","ombrixId":702})"}});
  office.script(base + "/702", {{400, R"({"error":"authorization_pending"})"}});
  auto device = start("device");
  ASSERT_TRUE(listening(*device)) << device->output();
  plugIn("LP", "0dd4", "0205", 2);
  ASSERT_TRUE(device->waitForOutput("no connection string found, continuing polling", 20s)) << device->output();
  device->signal(SIGTERM);
  EXPECT_EQ(device->wait(10s), 0);
  EXPECT_THAT(device->output(), HasSubstr("Shutting down Ombrix...\n"));
}

TEST_F(EndToEnd, OfflineSaysSoEveryThreeSeconds) {
  std::ofstream(scripts.dir() / "offline").put('\n');
  auto offline = start("offline");
  ASSERT_TRUE(eventually([&] {
    std::string out = offline->output();
    std::size_t n = 0;
    for (std::size_t p = 0; (p = out.find("No internet connection\n", p)) != std::string::npos; ++p) ++n;
    return n >= 3;
  }, 15s)) << offline->output();
  // About three seconds apart.
  std::regex line(R"((\d\d):(\d\d):(\d\d) No internet connection)");
  std::vector<int> seconds;
  std::string out = offline->output();
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    seconds.push_back(std::stoi((*it)[1]) * 3600 + std::stoi((*it)[2]) * 60 + std::stoi((*it)[3]));
  for (std::size_t i = 1; i < seconds.size(); ++i) {
    EXPECT_GE(seconds[i] - seconds[i - 1], 2);
    EXPECT_LE(seconds[i] - seconds[i - 1], 4);
  }
  offline->signal(SIGKILL);
  offline->wait(5s);
}

// A spooler client that hangs is cut off at its deadline: the request gets the print error and
// the printer's queue goes on with the next request.
TEST_F(EndToEnd, AHungSpoolerIsCutOffAndTheQueueGoesOn) {
  scripts.add("lpr", std::string("if [ \"$(cat \"$3\")\" = hang ]; then sleep 1000; fi\n") + kLpr);
  dir.write("work/ombrix.conf", "OMBRIX_IDENTIFIER=dev-703\nOMBRIX_ACTIVATION_CODE=CODE-7\nOMBRIX_OMBRIX_ID=703\n"
                                "OMBRIX_CONNECTION_STRING=" + broker->url() + "\nOMBRIX_PERIPHERALS=0dd40205\n"
                                "OMBRIX_TOKEN=tok-703\n");
  auto device = start("device");
  ASSERT_TRUE(device->waitForOutput("Open queue: 703-0dd4-0205\n", 20s)) << device->output();

  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(request("703-0dd4-0205", "hang", 60s), "ERROR");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 35s);
  EXPECT_EQ(request("703-0dd4-0205", "next"), "OK");
  EXPECT_EQ(jobs(), std::vector<std::string>{"next"});
  device->signal(SIGTERM);
  EXPECT_EQ(device->wait(10s), 0);
}

// A number beyond a double's range in an answer is a bad answer like any other: registration
// logs it and goes on, polling logs it and ends with status 1.
TEST_F(EndToEnd, ANumberBeyondADoubleIsABadAnswer) {
  const std::string base = "/core/api/ombrixes";
  office.script(base, {{200, R"({"activationCode":"CODE-7","deviceIdentifier":"dev-704","ombrixId":704,"x":1e400})"}});
  auto first = start("first");
  ASSERT_TRUE(listening(*first)) << first->output();
  EXPECT_THAT(first->output(), HasSubstr("decoding answer: "));
  EXPECT_THAT(conf(), HasSubstr("OMBRIX_IDENTIFIER=\n")) << "nothing taken from a bad answer";
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(10s), 0);

  office.script(base, {{200, R"({"activationCode":"CODE-7","deviceIdentifier":"dev-704","ombrixId":704})"}});
  office.script(base + "/704", {{200, R"({"connectionString":"amqp://h","ombrixToken":"t","n":[-1e400]})"}});
  auto second = start("second");
  ASSERT_TRUE(listening(*second)) << second->output();
  plugIn("LP", "0dd4", "0205", 4);
  EXPECT_EQ(second->wait(40s), 1) << second->output();
  EXPECT_THAT(second->output(), HasSubstr("decoding answer: "));
  EXPECT_EQ(requestsTo(base + "/704").size(), 1u);
}

// A print whose acknowledgement never reached the broker, then kill -9 and a restart: the broker
// delivers the request again, and the new process answers it from the file instead of printing.
TEST_F(EndToEnd, APrintWhoseAcknowledgementWasLostIsNotPrintedAgainAfterAKill) {
  const std::string user = "kill-" + std::to_string(::getpid());
  broker->addUser(user, "pw");
  dir.write("work/ombrix.conf", "OMBRIX_IDENTIFIER=dev-703\nOMBRIX_ACTIVATION_CODE=CODE-7\nOMBRIX_OMBRIX_ID=703\n"
                                "OMBRIX_CONNECTION_STRING=" + broker->url(user, "pw") +
                                "\nOMBRIX_PERIPHERALS=0dd40205\nOMBRIX_TOKEN=tok-703\n");
  // lpr takes the job, then waits for the file "go" before it says the spooler has it.
  scripts.add("lpr", std::string(kLpr) + "while [ ! -e \"$(dirname \"$0\")/go\" ]; do sleep 0.05; done\n");
  const std::string queue = "703-0dd4-0205";
  const auto memory = dir.path() / "work" / ("handled-" + queue);

  auto first = start("first");
  ASSERT_TRUE(first->waitForOutput("Open queue: " + queue + "\n", 20s)) << first->output();
  testing::Requester requester("127.0.0.1", broker->port());
  requester.send(queue, "\x1b@receipt", "print-1");
  ASSERT_TRUE(eventually([&] { return jobs().size() == 1; }, 10s)) << first->output();

  // The acknowledgement is made impossible, the print completes, and the process dies as soon as
  // the request is on record, long before its connection is redialled (5 s).
  broker->closeConnectionsOf(user);
  std::ofstream(scripts.dir() / "go").put('\n');
  ASSERT_TRUE(eventually([&] { return testing::readFile(memory).find(" =print-1 =OK\n") != std::string::npos; }, 10s))
      << first->output();
  first->signal(SIGKILL);
  EXPECT_EQ(first->wait(10s), 128 + SIGKILL);
  EXPECT_FALSE(requester.receive(0s)) << "the reply went down with the connection";
  struct stat st {};
  ASSERT_EQ(::stat(memory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = start("second");
  auto reply = requester.receive(30s);
  ASSERT_TRUE(reply) << second->output();
  EXPECT_EQ(reply->body, "OK");
  EXPECT_EQ(reply->correlationId, "print-1");
  EXPECT_THAT(second->output(), HasSubstr("Request print-1 on " + queue + " was already handled, answering again\n"));
  EXPECT_EQ(jobs().size(), 1u) << "printed once";
  EXPECT_FALSE(requester.receive(1s));
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(10s), 0);
  EXPECT_EQ(requester.messageCount(queue), 0u) << "acknowledged";
  broker->ctl({"delete_user", user});
}

// A request whose reply the broker fails on (a direct reply-to name it cannot decode) ends the
// service's connection each time that reply is published. On the box's queue and on a printer's the
// requests behind it are answered within 15 s; in the minute after it, it is handled at most three
// times, printed once, and its reply named once in the log.
TEST_F(EndToEnd, ARequestWhoseReplyCannotBeDeliveredHoldsNoQueue) {
  dir.write("work/ombrix.conf", provisioned(708, broker->url(), "0dd40205"));
  auto device = start("device");
  const std::vector<std::string> queues = {"708-main", "708-0dd4-0205"};
  for (const auto& queue : queues) ASSERT_TRUE(device->waitForOutput("Open queue: " + queue + "\n", 20s)) << device->output();
  const std::string malformed =
      "amq.rabbitmq.reply-to.g2dkABNyYWJiaXRAbG9jYWxob3N0AAAAAAAAAAAAAAAAAAAAAAA=.bm90LXRoZXJl";
  testing::Requester requester("127.0.0.1", broker->port());
  for (const auto& queue : queues) requester.send(queue, "version", "bad-" + queue, malformed);
  const auto sent = std::chrono::steady_clock::now();
  requester.send(queues[0], "version", "next-main");
  requester.send(queues[1], "next receipt", "next-printer");
  std::set<std::string> answered;
  for (int i = 0; i < 2; ++i) {
    auto reply = requester.receive(std::chrono::duration_cast<std::chrono::milliseconds>(15s - (std::chrono::steady_clock::now() - sent)));
    ASSERT_TRUE(reply) << "answered within 15 s\n" << device->output();
    EXPECT_EQ(reply->body, reply->correlationId == "next-main" ? "v0.1.1\n" : "OK");
    answered.insert(reply->correlationId.value_or(""));
  }
  EXPECT_EQ(answered, (std::set<std::string>{"next-main", "next-printer"}));
  EXPECT_EQ(jobs(), (std::vector<std::string>{"version", "next receipt"})) << "the bad request printed once, then the next";

  std::this_thread::sleep_until(sent + 60s);
  const auto output = device->output();
  auto count = [&](const std::string& text) {
    int n = 0;
    for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
    return n;
  };
  for (const auto& queue : queues) {
    EXPECT_EQ(count("Reply to request bad-" + queue + " on " + queue + " could not be delivered; "), 1) << output;
    EXPECT_LE(1 + count("Request bad-" + queue + " on " + queue + " was already handled"), 3) << output;
  }
  EXPECT_EQ(jobs().size(), 2u);
  EXPECT_EQ(request("708-main", "version"), "v0.1.1\n");
  device->signal(SIGTERM);
  EXPECT_EQ(device->wait(10s), 0);
  for (const auto& queue : queues) EXPECT_EQ(requester.messageCount(queue), 0u) << queue;
}

// The box's queue deleted at the broker (by hand, or a broker rebuilt without its definitions): it
// is declared again and answers within 15 s, without a restart.
TEST_F(EndToEnd, AQueueDeletedAtTheBrokerIsServedAgainWithoutARestart) {
  dir.write("work/ombrix.conf", provisioned(706, broker->url(), ""));
  auto device = start("device");
  ASSERT_TRUE(device->waitForOutput("Open queue: 706-main\n", 20s)) << device->output();
  EXPECT_EQ(request("706-main", "version"), "v0.1.1\n");
  testing::Requester requester("127.0.0.1", broker->port());
  requester.deleteQueue("706-main");
  const auto deleted = std::chrono::steady_clock::now();
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() - deleted < 15s) answered = request("706-main", "version", 1s) == "v0.1.1\n";
  EXPECT_TRUE(answered) << device->output();
  device->signal(SIGTERM);
  EXPECT_EQ(device->wait(10s), 0);
}

// Every size of a request's body, correlation id and reply-to, on the box's own queue and on a
// printer's: each request is answered exactly (a print printed byte for byte), and so is the one
// after it. Bodies at the edges of a frame (the broker's carry 131,064 bytes of a body) and
// of the string's own small buffer included.
TEST_F(EndToEnd, EveryRequestIsAnsweredWhateverItsSizes) {
  dir.write("work/ombrix.conf", provisioned(705, broker->url(), "0dd40205"));
  scripts.add("lpr", "cat \"$3\" > \"$(dirname \"$0\")/last.bin\"\n");
  auto device = start("device");
  ASSERT_TRUE(device->waitForOutput("Open queue: 705-0dd4-0205\n", 20s)) << device->output();
  ASSERT_TRUE(device->waitForOutput("Open queue: 705-main\n", 20s)) << device->output();

  constexpr std::size_t kFrameBody = 131072 - 8;
  std::vector<std::size_t> bodies;
  for (std::size_t n = 0; n <= 300; ++n) bodies.push_back(n);
  for (std::size_t n : {kFrameBody - 1, kFrameBody, kFrameBody + 1, 2 * kFrameBody, 3 * kFrameBody, std::size_t{1} << 20})
    bodies.push_back(n);
  const std::vector<std::optional<std::size_t>> ids = {std::nullopt, 1, 32, 255};
  testing::Requester shortName("127.0.0.1", broker->port(), "r");
  testing::Requester longName("127.0.0.1", broker->port(), std::string(255, 'q'));

  // Each property on the box's queue with every body; on the printer's (a spooler job each), every
  // body with one of the eight, and all eight at the sizes that once stopped a queue.
  const std::set<std::size_t> everyProperty = {0, 1, 15, 16, 20, 24, 29, 30, 31, 255, 300, kFrameBody - 1, kFrameBody,
                                               kFrameBody + 1, 2 * kFrameBody, 3 * kFrameBody, std::size_t{1} << 20};
  for (const std::string queue : {"705-main", "705-0dd4-0205"}) {
    const bool printer = queue != "705-main";
    int n = 0;
    for (auto size : bodies)
      for (std::size_t combination = 0; combination < 8; ++combination) {
        if (printer && !everyProperty.contains(size) && combination != size % 8) continue;
        const auto id = ids[combination / 2];
        auto* requester = combination % 2 ? &longName : &shortName;
        std::string body(size, '\0');
        for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + size + static_cast<std::size_t>(n)) & 0xff);
        std::optional<std::string> correlation;
        if (id) correlation = fmt::format("{:0{}}", n++, *id).substr(0, *id);
        requester->send(queue, body, correlation, requester->replyQueue());
        auto reply = requester->receive(10s);
        const std::string where = fmt::format("{}: body {}, correlation id {}, reply-to {}", queue, size,
                                              id ? static_cast<int>(*id) : -1, requester->replyQueue().size());
        ASSERT_TRUE(reply) << where << "\n" << device->output().substr(0, 4000);
        EXPECT_EQ(reply->body, printer ? "OK" : "unknown action") << where;
        EXPECT_EQ(reply->correlationId, correlation) << where;
        if (printer) {
          ASSERT_TRUE(testing::readFile(scripts.dir() / "last.bin") == body) << where;
        }
      }
  }
  EXPECT_EQ(request("705-main", "version"), "v0.1.1\n");
  device->signal(SIGTERM);
  EXPECT_EQ(device->wait(10s), 0);
}

// SIGTERM to the service alone while a print is in hand (as systemd's mixed kill mode sends it):
// no new request is taken, the print finishes, its reply goes out and it is acknowledged, and the
// process exits with status 0; the next run prints the waiting request, and the first not again.
// There a second SIGTERM ends the process at once, with the print still in hand.
TEST_F(EndToEnd, ATerminationSignalLetsThePrintInHandFinishAndASecondOneEndsAtOnce) {
  dir.write("work/ombrix.conf", provisioned(707, broker->url(), "0dd40205"));
  // lpr takes the job, then waits for the file "go" before it says the spooler has it.
  scripts.add("lpr", std::string(kLpr) + "while [ ! -e \"$(dirname \"$0\")/go\" ]; do sleep 0.05; done\n");
  const fs::path go = scripts.dir() / "go";
  const std::string queue = "707-0dd4-0205";

  auto first = start("first");
  ASSERT_TRUE(first->waitForOutput("Open queue: " + queue + "\n", 20s)) << first->output();
  testing::Requester requester("127.0.0.1", broker->port());
  requester.send(queue, "one", "print-1");
  ASSERT_TRUE(eventually([&] { return jobs().size() == 1; }, 10s)) << first->output();
  requester.send(queue, "two", "print-2");
  first->signal(SIGTERM);
  ASSERT_TRUE(first->waitForOutput("Shutting down Ombrix...\n", 10s)) << first->output();
  EXPECT_FALSE(first->wait(1s)) << "the print in hand holds the process";
  std::ofstream(go).put('\n');
  EXPECT_EQ(first->wait(40s), 0) << first->output();
  auto reply = requester.receive(10s);
  ASSERT_TRUE(reply) << first->output();
  EXPECT_EQ(reply->correlationId, "print-1");
  EXPECT_EQ(reply->body, "OK");
  EXPECT_EQ(jobs(), std::vector<std::string>{"one"}) << "the second request was not taken";
  EXPECT_EQ(requester.messageCount(queue), 1u) << "the first acknowledged, the second waits";

  auto second = start("second");
  reply = requester.receive(30s);
  ASSERT_TRUE(reply) << second->output();
  EXPECT_EQ(reply->correlationId, "print-2");
  EXPECT_EQ(reply->body, "OK");
  EXPECT_EQ(jobs(), (std::vector<std::string>{"one", "two"})) << "each printed once";
  EXPECT_FALSE(requester.receive(1s));
  EXPECT_THAT(second->output(), ::testing::Not(HasSubstr("already handled")));

  fs::remove(go);
  requester.send(queue, "three", "print-3");
  ASSERT_TRUE(eventually([&] { return jobs().size() == 3; }, 10s)) << second->output();
  second->signal(SIGTERM);
  ASSERT_TRUE(second->waitForOutput("Shutting down Ombrix...\n", 10s)) << second->output();
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(5s), 0) << "ended at once, the print still in hand";
  std::ofstream(go).put('\n');  // lets the orphaned lpr stand-in end
  EXPECT_FALSE(requester.receive(1s));
  EXPECT_EQ(requester.messageCount(queue), 1u) << "not acknowledged: the broker has it again";
}

}  // namespace
}  // namespace ombrix
