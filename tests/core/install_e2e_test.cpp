// The service as the package runs it, end to end: the real binary as an unprivileged user
// (setpriv), on an emulated USB bus (umockdev: a cash drawer for hidapi-libusb and a receipt
// printer, with the udev properties the package's rules set), a real broker, the back-office
// stand-in, stand-in ping and lpr, and a service manager's notification socket with a watchdog.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/backoffice_standin.hpp"
#include "support/broker.hpp"
#include "support/child.hpp"
#include "support/cups_server.hpp"
#include "support/path_scripts.hpp"
#include "support/temp_dir.hpp"
#include "support/usb_drawer.hpp"
#include "tools/request.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// nobody:nogroup, standing in for the package's ombrix user: no capability, no other group.
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

// A receipt printer on the emulated bus, as udev's rules leave it in the udev database.
constexpr const char* kPrinter = R"(P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/usbmisc/lp0
N: usb/lp0
E: DEVNAME=/dev/usb/lp0
E: MAJOR=180
E: MINOR=0
E: SUBSYSTEM=usbmisc
E: DEVICETYPE=LP
E: VENDORID=0dd4
E: PRODUCTID=0205
E: MANUFACTURER=Custom Engineering
E: PRODUCT=TG2480-H
A: dev=180:0\n
L: device=../../../1-2:1.0

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0
E: DEVTYPE=usb_interface
E: DRIVER=usblp
E: SUBSYSTEM=usb
A: bInterfaceClass=07\n
A: bInterfaceSubClass=01\n
A: bInterfaceProtocol=02\n

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2
E: DEVTYPE=usb_device
E: SUBSYSTEM=usb
A: idVendor=0dd4\n
A: idProduct=0205\n
)";

const std::vector<std::pair<std::string, std::string>> kDrawerProperties = {
    {"DEVICETYPE", "HID"}, {"VENDORID", "1234"}, {"PRODUCTID", "5678"}, {"MANUFACTURER", "Acme Corp"},
    {"PRODUCT", "Cash Drawer 9"}, {"DEVNAME", "/dev/hidraw0"}};

// ping answers and counts its calls; lpr keeps each job's bytes.
constexpr const char* kPing =
    "printf x >> \"$(dirname \"$0\")/probes\"\n"
    "printf '1 packets transmitted, 1 received, 0%% packet loss\\n'\n";
constexpr const char* kLpr =
    "d=$(dirname \"$0\")/jobs\n"
    "n=$(ls \"$d\" | grep -c '\\.bin$')\n"
    "cat \"$3\" > \"$d/$n.tmp\" && mv \"$d/$n.tmp\" \"$d/$n.bin\"\n";

const std::vector<std::string> kActivationReceipt = {"\x1b\x40", "\x1b\x64\x05", "\x1d\x21\x10", "Aktiveringskode",
                                                     "\x1b\x64\x01", "\x1d\x21\x30", "B92-A7N", "\x1b\x64\x01",
                                                     "\x1b\x64\x08", "\x0a\x1b\x69"};

// The service manager's end of NOTIFY_SOCKET: every datagram, with the time it came.
class NotifySocket {
 public:
  struct Message {
    Clock::time_point at;
    std::string text;
  };

  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot bind " + path.string());
    fs::permissions(path, fs::perms::all);  // the service runs as another user
    timeval tick{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    reader_ = std::thread([this] {
      char buffer[4096];
      while (!stop_) {
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) continue;
        std::lock_guard lock(mutex_);
        messages_.push_back({Clock::now(), std::string(buffer, static_cast<std::size_t>(n))});
      }
    });
  }
  ~NotifySocket() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }

  std::vector<Message> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // When `text` first came, waiting for it at most `timeout`.
  std::optional<Clock::time_point> waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      for (const auto& m : messages())
        if (m.text == text) return m.at;
      if (Clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
  // The longest time without a keep-alive between `from` and `to`.
  Clock::duration longestSilence(Clock::time_point from, Clock::time_point to) const {
    Clock::duration longest{};
    auto last = from;
    for (const auto& m : messages()) {
      if (m.text != "WATCHDOG=1" || m.at < from || m.at > to) continue;
      longest = std::max(longest, m.at - last);
      last = m.at;
    }
    return std::max(longest, to - last);
  }
  std::size_t keepAlives(Clock::time_point from, Clock::time_point to) const {
    std::size_t n = 0;
    for (const auto& m : messages()) n += m.text == "WATCHDOG=1" && m.at >= from && m.at <= to;
    return n;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
};

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The broker runs outside the emulation.
    std::string preload = std::getenv("LD_PRELOAD") ? std::getenv("LD_PRELOAD") : "";
    ::unsetenv("LD_PRELOAD");
    brokerDir = new testing::TempDir();
    broker = testing::Broker::Start(brokerDir->path() / "broker").release();
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete broker;
    delete brokerDir;
  }

  void SetUp() override {
    scripts.add("ping", kPing);
    scripts.add("lpr", kLpr);
    // The service's user reaches its working directory (its own, owner-only), the stand-ins and
    // the files they write, and the emulated devices; nothing else of the test's.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(scripts.dir(), fs::perms::all);
    for (const char* script : {"ping", "lpr"})
      fs::permissions(scripts.dir() / script, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::create_directory(scripts.dir() / "jobs");
    fs::permissions(scripts.dir() / "jobs", fs::perms::all);
    fs::create_directory(dir / "work");
    dir.write("work/.env", "OMBRIX_CORE_API_URL=" + office.url() + "/core/api\n");
    notify = std::make_unique<NotifySocket>(dir / "notify");
  }

  void configure(const std::string& conf) {
    dir.write("work/ombrix.conf", conf);
    for (const char* f : {"work", "work/.env", "work/ombrix.conf"})
      if (::chown((dir / f).c_str(), kUser, kGroup) != 0) FAIL() << "chown " << f;
  }

  std::unique_ptr<testing::Child> start() {
    drawer.openToEveryone();
    return std::make_unique<testing::Child>(testing::ChildOptions{
        {"/usr/bin/setpriv", "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kGroup), "--clear-groups",
         "--no-new-privs", OMBRIX_BINARY, "-v"},
        dir / "work",
        {{"PATH", scripts.isolatedPath()}, {"NOTIFY_SOCKET", notify->path().string()}, {"WATCHDOG_USEC", "1000000"}},
        dir / "run"});
  }

  std::vector<std::string> jobs() const {
    std::vector<std::string> out;
    for (int i = 0; fs::exists(scripts.dir() / "jobs" / (std::to_string(i) + ".bin")); ++i)
      out.push_back(testing::readFile(scripts.dir() / "jobs" / (std::to_string(i) + ".bin")));
    return out;
  }
  std::size_t probes() const {
    return fs::exists(scripts.dir() / "probes") ? testing::readFile(scripts.dir() / "probes").size() : 0;
  }
  std::string ask(const std::string& queue, const std::string& body) {
    auto reply = tools::request(broker->url(), queue, body, 15s);
    return reply ? *reply : "<" + reply.error().text() + ">";
  }
  std::vector<testing::RecordedRequest> requestsTo(const std::string& path) const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : office.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  static std::string paired(int id) {
    return fmt::format("OMBRIX_IDENTIFIER=dev-{0}\nOMBRIX_ACTIVATION_CODE=B92-A7N\nOMBRIX_OMBRIX_ID={0}\n"
                       "OMBRIX_CONNECTION_STRING={1}\nOMBRIX_PERIPHERALS=\nOMBRIX_TOKEN=tok-{0}\n",
                       id, broker->url());
  }

  static testing::TempDir* brokerDir;
  static testing::Broker* broker;
  testing::UsbDrawer drawer;
  testing::TempDir dir;
  testing::PathScripts scripts;
  testing::BackofficeStandin office;
  std::unique_ptr<NotifySocket> notify;
};

testing::TempDir* Installed::brokerDir = nullptr;
testing::Broker* Installed::broker = nullptr;

// A paired box started with a drawer and a printer already plugged in: both are onboarded from
// the udev database and served, by a service without privileges, which tells the service
// manager that it is ready, what it serves, and that it lives.
TEST_F(Installed, DevicesPresentAtStartAreServedByAnUnprivilegedService) {
  office.script("/core/api/ombrixes/703/peripherals",
                {{200, R"({"identifier":"703-1234-5678"})"}, {200, R"({"identifier":"703-0dd4-0205"})"}});
  drawer.setUdevProperties(kDrawerProperties);
  drawer.addDevices(kPrinter);
  configure(paired(703));
  auto service = start();

  ASSERT_TRUE(service->waitForOutput("Open queue: 703-1234-5678\n", 30s)) << service->output();
  ASSERT_TRUE(service->waitForOutput("Open queue: 703-0dd4-0205\n", 30s)) << service->output();
  EXPECT_EQ(ask("703-1234-5678", "open"), "OK") << service->output();
  EXPECT_EQ(drawer.outputReports(), (std::vector<std::vector<std::uint8_t>>{{0x01}}));
  EXPECT_EQ(ask("703-0dd4-0205", "receipt"), "OK") << service->output();
  EXPECT_EQ(jobs(), std::vector<std::string>{"receipt"});
  EXPECT_EQ(ask("703-main", "version"), "v0.1.1\n");
  EXPECT_EQ(requestsTo("/core/api/ombrixes/703/peripherals").size(), 2u);
  EXPECT_THAT(dir.read("work/ombrix.conf"), HasSubstr("\nOMBRIX_PERIPHERALS=12345678,0dd40205\n"));

  ASSERT_TRUE(notify->waitFor("READY=1", 1s));
  ASSERT_TRUE(notify->waitFor("STATUS=serving 3 queues", 5s));
  auto from = Clock::now();
  std::this_thread::sleep_for(3s);
  auto to = Clock::now();
  // Every half of WATCHDOG_USEC (1 s), never more often than every quarter.
  EXPECT_LT(notify->longestSilence(from, to), 1s);
  EXPECT_THAT(notify->keepAlives(from, to), ::testing::AllOf(::testing::Ge(3u), ::testing::Le(12u)));

  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(10s), 0);
}

// The spooler's own client still reaches cupsd from the unprivileged service.
TEST_F(Installed, AnUnprivilegedServicePrintsThroughTheSpooler) {
  std::string preload = std::getenv("LD_PRELOAD") ? std::getenv("LD_PRELOAD") : "";
  ::unsetenv("LD_PRELOAD");
  testing::CupsServer cups;  // sets CUPS_SERVER for the service
  auto capture = cups.addRawQueue("0dd4-0205");
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  fs::permissions(fs::path(cups.socket()).parent_path(), fs::perms::others_exec, fs::perm_options::add);
  fs::remove(scripts.dir() / "lpr");

  office.script("/core/api/ombrixes/707/peripherals", {{200, R"({"identifier":"707-0dd4-0205"})"}});
  drawer.addDevices(kPrinter);
  configure(paired(707));
  auto service = start();
  ASSERT_TRUE(service->waitForOutput("Open queue: 707-0dd4-0205\n", 30s)) << service->output();
  EXPECT_EQ(ask("707-0dd4-0205", std::string("\x1b@receipt\0\xff", 11)), "OK") << service->output();
  EXPECT_EQ(testing::CupsServer::waitForJobs(capture, 1), std::vector<std::string>{std::string("\x1b@receipt\0\xff", 11)});
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(10s), 0);
}

// A box not attached to a store yet, started with its printer plugged in: the activation code is
// printed without a re-plug, and the wait for the store is progress, not readiness: it comes
// after READY=1, says so in the status line and keeps the watchdog fed.
TEST_F(Installed, APrinterPresentAtStartPrintsTheActivationCode) {
  office.script("/core/api/ombrixes/704", {{400, R"({"error":"authorization_pending"})"},
                                           {200, R"({"connectionString":")" + broker->url() + R"(","ombrixToken":"t"})"}});
  office.script("/core/api/ombrixes/704/peripherals", {{201, R"({"identifier":"704-0dd4-0205"})"}});
  drawer.addDevices(kPrinter);
  configure("OMBRIX_IDENTIFIER=dev-704\nOMBRIX_ACTIVATION_CODE=B92-A7N\nOMBRIX_OMBRIX_ID=704\n"
            "OMBRIX_CONNECTION_STRING=\nOMBRIX_PERIPHERALS=\nOMBRIX_TOKEN=\n");
  auto service = start();

  auto waiting = notify->waitFor("STATUS=waiting for the store to attach code B92-A7N", 30s);
  ASSERT_TRUE(waiting) << service->output();
  auto ready = notify->waitFor("READY=1", 0s);
  ASSERT_TRUE(ready);
  EXPECT_LT(*ready, *waiting);
  EXPECT_EQ(jobs(), kActivationReceipt);

  ASSERT_TRUE(service->waitForOutput("Open queue: 704-0dd4-0205\n", 30s)) << service->output();
  EXPECT_LT(notify->longestSilence(*waiting, Clock::now()), 1s) << "WATCHDOG_USEC is 1 s";
  EXPECT_EQ(requestsTo("/core/api/ombrixes/704").size(), 3u);  // pending, issued, token
  EXPECT_EQ(ask("704-0dd4-0205", "after pairing"), "OK");
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(10s), 0);
}

// A fresh box not attached to a store, its printer present and no queue yet: the package's queue
// helper, run as its unit runs it, sets up the raw queue on the printer's URI from the spooler's
// (stand-in) usb back end, and the activation receipt prints through it: its ten jobs' bytes
// arrive at the back end in order.
TEST_F(Installed, TheQueueHelpersQueuePrintsTheActivationCode) {
  std::string preload = std::getenv("LD_PRELOAD") ? std::getenv("LD_PRELOAD") : "";
  ::unsetenv("LD_PRELOAD");  // cupsd is not emulated
  testing::CupsServer cups;  // sets CUPS_SERVER for the helper and the service
  auto printed = cups.addUsbBackend(
      "direct usb://EPSON/TM-T20 \"EPSON TM-T20\" \"EPSON TM-T20\" \"MFG:EPSON;MDL:TM-T20;\" \"\"\n"
      "direct usb://Custom%20Engineering/TG2480-H?serial=CE0001 \"Custom Engineering TG2480-H\" "
      "\"Custom Engineering TG2480-H\" \"MFG:Custom Engineering;MDL:TG2480-H;\" \"\"");
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  fs::permissions(fs::path(cups.socket()).parent_path(), fs::perms::others_exec, fs::perm_options::add);
  fs::remove(scripts.dir() / "lpr");

  // The printer with its USB strings (no 1284 id: the driver is not bound).
  std::string printer = kPrinter;
  const std::string ids = "A: idVendor=0dd4\\n\nA: idProduct=0205\\n\n";
  printer.replace(printer.find(ids), ids.size(),
                  ids + "A: serial=CE0001\\n\nA: manufacturer=Custom Engineering\\n\nA: product=TG2480-H\\n\n");
  drawer.addDevices(printer);
  testing::TempDir helperOut;
  testing::Child helper({.argv = {OMBRIX_PRINTER_QUEUE_BINARY, "1-2"}, .cwd = {}, .env = {}, .outputDir = helperOut.path()});
  ASSERT_EQ(helper.wait(60s), 0) << helper.err();
  EXPECT_THAT(helper.err(), HasSubstr(" Printer queue 0dd4-0205 set up for usb://Custom%20Engineering/TG2480-H?serial=CE0001\n"));

  office.script("/core/api/ombrixes/708", {{400, R"({"error":"authorization_pending"})"}});
  configure("OMBRIX_IDENTIFIER=dev-708\nOMBRIX_ACTIVATION_CODE=B92-A7N\nOMBRIX_OMBRIX_ID=708\n"
            "OMBRIX_CONNECTION_STRING=\nOMBRIX_PERIPHERALS=\nOMBRIX_TOKEN=\n");
  auto service = start();
  EXPECT_EQ(testing::CupsServer::waitForJobs(printed, kActivationReceipt.size(), 60s), kActivationReceipt)
      << service->output();
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(10s), 0);
}

// READY=1 means the monitor listens: a drawer plugged in the moment it comes is served. (The
// emulation hands events only to monitors that exist.)
TEST_F(Installed, ADeviceAddedRightAfterReadinessIsHandled) {
  office.script("/core/api/ombrixes/705/peripherals", {{200, R"({"identifier":"705-1234-5678"})"}});
  configure(paired(705));
  auto service = start();
  ASSERT_TRUE(notify->waitFor("READY=1", 30s)) << service->output();
  drawer.plugIn(kDrawerProperties);
  ASSERT_TRUE(service->waitForOutput("Open queue: 705-1234-5678\n", 30s)) << service->output();
  EXPECT_EQ(ask("705-1234-5678", "open"), "OK");
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(10s), 0);
}

// hidapi's libusb back end detaches the drawer's kernel driver around every open, so its raw
// HID node goes and comes back: that "add" of a drawer already served costs nothing.
TEST_F(Installed, ADrawersReattachAfterEachRequestCostsNothing) {
  office.script("/core/api/ombrixes/706/peripherals",
                {{200, R"({"identifier":"706-1234-5678"})"}, {200, R"({"identifier":"706-0dd4-0205"})"}});
  drawer.setUdevProperties(kDrawerProperties);
  configure(paired(706));
  auto service = start();
  ASSERT_TRUE(service->waitForOutput("Open queue: 706-1234-5678\n", 30s)) << service->output();
  ASSERT_TRUE(notify->waitFor("STATUS=serving 2 queues", 10s));
  const std::size_t probesBefore = probes();
  const std::size_t logBefore = service->output().size();

  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(ask("706-1234-5678", "open"), "OK") << i;
    drawer.reattach();
  }
  // Events are handled in order: once a printer plugged in last (umockdev announces a device it
  // adds) is served, every re-attach was.
  drawer.addDevices(kPrinter);
  ASSERT_TRUE(service->waitForOutput("Open queue: 706-0dd4-0205\n", 30s)) << service->output();

  EXPECT_EQ(drawer.outputReports().size(), 20u);
  EXPECT_EQ(requestsTo("/core/api/ombrixes/706/peripherals").size(), 2u);
  EXPECT_EQ(probes(), probesBefore + 1) << "only the printer's";
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "Written 1 bytes\n";
  expected += "Open queue: 706-0dd4-0205\n";
  std::string since = service->output().substr(logBefore), got;
  for (std::size_t p = 0; p < since.size();) {
    auto end = since.find('\n', p);
    got += since.substr(p + 20, end - p - 20 + 1);  // without "YYYY/MM/DD HH:MM:SS "
    p = end + 1;
  }
  EXPECT_EQ(got, expected);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(10s), 0);
}

}  // namespace
}  // namespace ombrix

int main(int argc, char** argv) {
  ombrix::testing::runUnderUmockdev(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
