// The libcups spooler against a throw-away cupsd with a stand-in `usb` back end: the queue state
// it reads is what lpadmin set, and the queue it sets up is what it reads back.
#include "spooler/spooler.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/cups_server.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::spooler {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::StartsWith;
using ombrix::testing::CupsServer;

void lpadmin(std::vector<std::string> args) {
  auto ran = platform::systemProcessRunner().run("lpadmin", args);
  ASSERT_TRUE(ran && ran->succeeded()) << (ran ? ran->describe() + ": " + ran->err : ran.error().text());
}

}  // namespace

void PrintTo(const QueueState& s, std::ostream* os) {
  *os << "{exists " << s.exists << ", enabled " << s.enabled << ", accepting " << s.accepting << ", raw " << s.raw
      << ", shared " << s.shared << ", " << s.deviceUri << "}";
}

namespace {

// The smallest PPD cupsd takes: a queue with a driver.
constexpr const char* kDriver = R"ppd(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "TEST.PPD"
*Manufacturer: "Test"
*Product: "(Test)"
*ModelName: "Test Driver"
*NickName: "Test Driver"
*ShortNickName: "Test Driver"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*OpenUI *PageSize: PickOne
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]>>setpagedevice"
*CloseUI: *PageSize
*DefaultImageableArea: A4
*ImageableArea A4/A4: "0 0 595 842"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
)ppd";

class CupsSpoolerTest : public ::testing::Test {
 protected:
  // cupsd takes usb:// device URIs only with a `usb` back end.
  void SetUp() override {
    cups.addUsbBackend(
        "direct usb://EPSON/TM-T20?serial=A1B2 \"EPSON TM-T20\" \"EPSON TM-T20\" \"MFG:EPSON;MDL:TM-T20;\" \"\"\n"
        "direct usb://Star/TSP100 \"Star TSP100\" \"Star TSP100 USB\" \"MFG:Star;MDL:TSP100;\" \"\"");
  }

  CupsServer cups;
  std::unique_ptr<Spooler> spooler = cupsSpooler(cups.socket());
};

TEST_F(CupsSpoolerTest, ListsTheUsbBackEndsDevices) {
  auto devices = spooler->usbDevices(std::chrono::seconds(5));
  ASSERT_TRUE(devices) << devices.error().text();
  EXPECT_THAT(*devices, ElementsAre(AllOf(Field(&Device::uri, "usb://EPSON/TM-T20?serial=A1B2"),
                                          Field(&Device::makeAndModel, "EPSON TM-T20"),
                                          Field(&Device::id, "MFG:EPSON;MDL:TM-T20;")),
                                    AllOf(Field(&Device::uri, "usb://Star/TSP100"),
                                          Field(&Device::info, "Star TSP100 USB"))));
}

TEST_F(CupsSpoolerTest, SetsUpARawQueueAndReadsItsState) {
  auto missing = spooler->queue("04b8-0202");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(missing->exists);

  ASSERT_TRUE(spooler->setRawQueue("04b8-0202", "usb://EPSON/TM-T20?serial=A1B2"));
  auto created = spooler->queue("04b8-0202");
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, (QueueState{true, false, false, true, false, "usb://EPSON/TM-T20?serial=A1B2"}));

  ASSERT_TRUE(spooler->enable("04b8-0202"));
  auto enabled = spooler->queue("04b8-0202");
  ASSERT_TRUE(enabled);
  EXPECT_EQ(*enabled, (QueueState{true, true, true, true, false, "usb://EPSON/TM-T20?serial=A1B2"}));
}

// A queue someone made by hand, with a driver, shared, stopped and rejecting; then made raw.
TEST_F(CupsSpoolerTest, ReadsAQueueMadeByHandAndMakesItRaw) {
  ombrix::testing::TempDir driver;
  driver.write("test.ppd", kDriver);
  lpadmin({"-p", "04b8-0202", "-v", "usb://EPSON/OLD", "-P", (driver / "test.ppd").string()});
  lpadmin({"-p", "04b8-0202", "-o", "printer-is-shared=true"});
  auto byHand = spooler->queue("04b8-0202");
  ASSERT_TRUE(byHand) << byHand.error().text();
  EXPECT_EQ(*byHand, (QueueState{true, false, false, false, true, "usb://EPSON/OLD"}));

  ASSERT_TRUE(spooler->setRawQueue("04b8-0202", "usb://EPSON/TM-T20"));
  auto raw = spooler->queue("04b8-0202");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, (QueueState{true, false, false, true, false, "usb://EPSON/TM-T20"}));
}

TEST(CupsSpoolerDown, SaysCupsdIsNotReachable) {
  auto spooler = cupsSpooler("/nonexistent/cups.sock");
  auto state = spooler->queue("04b8-0202");
  ASSERT_FALSE(state);
  EXPECT_THAT(state.error().text(), ::testing::Eq("cupsd not reachable (/nonexistent/cups.sock)"));
  auto devices = spooler->usbDevices(std::chrono::seconds(1));
  ASSERT_FALSE(devices);
  EXPECT_THAT(devices.error().text(), StartsWith("cupsd not reachable"));
}

// A cupsd that takes the connection and never answers (hung, or stopped with SIGSTOP): a query
// with a limit gives up at it, far from the 30 s it would otherwise wait.
TEST(CupsSpoolerDown, ACupsdThatDoesNotAnswerIsGivenUpAtTheLimit) {
  ombrix::testing::TempDir dir;
  const std::string path = (dir / "cups.sock").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);

  auto spooler = cupsSpooler(path, std::chrono::milliseconds(500));
  const auto start = std::chrono::steady_clock::now();
  auto state = spooler->queue("04b8-0202");
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(listener);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().text(), "cupsd not reachable (no answer within 500 ms)");
  EXPECT_LT(waited, std::chrono::seconds(10));
}

}  // namespace
}  // namespace ombrix::spooler
