// A cash drawer plugged into a provisioned device, end to end: the real binary under umockdev
// (an emulated USB drawer for hidapi-libusb, and the "add" event through umockdev's udev), a real
// broker and the back-office stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "support/backoffice_standin.hpp"
#include "support/broker.hpp"
#include "support/child.hpp"
#include "support/path_scripts.hpp"
#include "support/temp_dir.hpp"
#include "support/usb_drawer.hpp"
#include "tools/request.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The framework builds a new fixture for every test, so each one has its own broker, back office
// and directory, and no queue or recorded request carries over.
class DrawerEndToEnd : public ::testing::Test {
 protected:
  // LD_PRELOAD is copied into a string before it is unset, because the pointer from getenv may not
  // survive that. It must be back in place before a test starts the service, whose emulated
  // devices depend on the preload.
  void SetUp() override {
    // The broker runs outside the emulation.
    std::string preload = std::getenv("LD_PRELOAD") ? std::getenv("LD_PRELOAD") : "";
    ::unsetenv("LD_PRELOAD");
    broker = testing::Broker::Start(dir / "broker");
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    scripts.add("ping", "printf '1 packets transmitted, 1 received, 0%% packet loss\\n'\n");
    std::filesystem::create_directory(dir / "work");
    dir.write("work/.env", "OMBRIX_CORE_API_URL=" + office.url() + "/core/api\n");
  }
  // Writes the settings of a box that is already paired, so it has to run before the service
  // starts. Peripherals are vendor and product joined without a separator: 12345678 stands for
  // 1234 and 5678, while the queue name keeps them apart, as in 704-1234-5678.
  void provision(int ombrixId, const std::string& peripherals) {
    dir.write("work/ombrix.conf", fmt::format("OMBRIX_IDENTIFIER=dev-{0}\nOMBRIX_ACTIVATION_CODE=C\nOMBRIX_OMBRIX_ID={0}\n"
                                              "OMBRIX_CONNECTION_STRING={1}\nOMBRIX_PERIPHERALS={2}\nOMBRIX_TOKEN=tok-{0}\n",
                                              ombrixId, broker->url(), peripherals));
  }
  // A failed request comes back as its error text in angle brackets, so it cannot pass for a real
  // reply, not even the empty one, and the failed comparison shows the cause.
  std::string ask(const std::string& queue, const std::string& body) {
    auto reply = tools::request(broker->url(), queue, body, 15s);
    return reply ? *reply : "<" + reply.error().text() + ">";
  }

  // Declared before the broker and so destroyed after it: the broker's files outlive the broker.
  testing::TempDir dir;
  std::unique_ptr<testing::Broker> broker;
  testing::BackofficeStandin office;
  testing::PathScripts scripts;
};

TEST_F(DrawerEndToEnd, ACashDrawerIsOnboardedAndServed) {
  office.script("/core/api/ombrixes/703/peripherals", {{200, R"({"identifier":"703-1234-5678"})"}});
  provision(703, "");

  testing::UsbDrawer drawer;
  testing::Child service({{OMBRIX_BINARY, "-v"}, dir / "work", {{"PATH", scripts.isolatedPath()}}, dir / "run"});
  ASSERT_TRUE(service.waitForOutput("Monitoring UEvent kernel message to user-space...", 20s)) << service.output();

  drawer.plugIn({{"DEVICETYPE", "HID"}, {"VENDORID", "1234"}, {"PRODUCTID", "5678"}, {"MANUFACTURER", "Acme Corp"},
                 {"PRODUCT", "Cash Drawer 9"}, {"DEVNAME", "/dev/hidraw0"}});
  // The file is polled until the drawer is remembered or 20 s have passed; the assertion after the
  // loop then decides, and shows the file's content on failure.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (dir.read("work/ombrix.conf").find("OMBRIX_PERIPHERALS=12345678\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_THAT(dir.read("work/ombrix.conf"), HasSubstr("OMBRIX_PERIPHERALS=12345678\n")) << service.output();
  ASSERT_TRUE(service.waitForOutput("Open queue: 703-1234-5678\n", 20s)) << service.output();
  auto requests = office.requests();
  // Stops the test here when the count is wrong, since the next lines index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"identifier":"703-1234-5678","name":"Acme Corp - Cash Drawer 9","type":"CASH_DRAWER"})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-703");

  // Hides the fixture's method of the same name, hence the explicit this-> in the body.
  auto ask = [&](const std::string& body) { return this->ask("703-1234-5678", body); };
  EXPECT_EQ(ask("open"), "OK");
  // The whole list is compared, so a second report sent for a single open would fail too.
  EXPECT_EQ(drawer.outputReports(), (std::vector<std::vector<std::uint8_t>>{{0x01}}));
  // The drawer's state comes from its input report: 0x80 reads as open, 0x00 as closed. Each
  // report is sent before the status request that should see it.
  drawer.report(0x80);
  EXPECT_EQ(ask("status"), "open");
  drawer.report(0x00);
  EXPECT_EQ(ask("status"), "closed");
  // Actions are case-sensitive: the upper-case form gets an empty reply.
  EXPECT_EQ(ask("OPEN"), "");

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(10s), 0);
  EXPECT_THAT(service.output(), HasSubstr("Shutting down Ombrix...\n"));
}

// A remembered drawer that is missing at start (a slow USB bus) is taken for a printer; once it is
// plugged in, its queue serves it as a drawer, with no registration and no second connection.
TEST_F(DrawerEndToEnd, ARememberedDrawerMissingAtStartIsServedOnceItIsPluggedIn) {
  provision(704, "12345678");
  testing::UsbDrawer drawer(testing::UsbDrawer::Presence::Absent);
  testing::Child service({{OMBRIX_BINARY, "-v"}, dir / "work", {{"PATH", scripts.isolatedPath()}}, dir / "run"});
  ASSERT_TRUE(service.waitForOutput("Monitoring UEvent kernel message to user-space...", 20s)) << service.output();
  // The queue must be open while the drawer is still absent; attaching it earlier would let the
  // service find it at start and skip the case under test.
  ASSERT_TRUE(service.waitForOutput("Open queue: 704-1234-5678\n", 20s)) << service.output();

  drawer.attach();
  std::this_thread::sleep_for(500ms);  // the USB device's add reaches libusb before the node's
  drawer.plugIn({{"DEVICETYPE", "HID"}, {"VENDORID", "1234"}, {"PRODUCTID", "5678"}, {"MANUFACTURER", "Acme Corp"},
                 {"PRODUCT", "Cash Drawer 9"}, {"DEVNAME", "/dev/hidraw0"}});
  // The request waits for this line, as one sent sooner could still be handled as a print job.
  ASSERT_TRUE(service.waitForOutput("Queue 704-1234-5678 now serves a cash drawer\n", 20s)) << service.output();
  EXPECT_EQ(ask("704-1234-5678", "open"), "OK") << service.output();
  EXPECT_EQ(drawer.outputReports(), (std::vector<std::vector<std::uint8_t>>{{0x01}}));
  EXPECT_TRUE(office.requests().empty()) << "a remembered drawer is not registered again";
  const std::string out = service.output();
  std::size_t opened = 0;
  // Advancing by one after a match keeps find from returning the same position for ever.
  for (std::size_t p = 0; (p = out.find("Open queue: 704-1234-5678", p)) != std::string::npos; ++p) ++opened;
  EXPECT_EQ(opened, 1u);

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(10s), 0);
}

}  // namespace
}  // namespace ombrix

int main(int argc, char** argv) {
  // Comes before InitGoogleMock, which removes the flags it recognises from argv, so this call
  // still sees the full command line.
  ombrix::testing::runUnderUmockdev(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
