// The cash drawer through the real hidapi-libusb and libusb stack, against a drawer that umockdev
// emulates. The binary runs itself under umockdev-wrapper.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fakes.hpp"
#include "peripheral/drawer.hpp"
#include "support/usb_drawer.hpp"

namespace ombrix::peripheral {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ombrix::testing::CapturedLog;
using ombrix::testing::UsbDrawer;
using Report = std::vector<std::uint8_t>;

// These tests send the drawer's requests through the real HID stack to an emulated USB device. The
// fixture's UsbDrawer exists before the constructor body calls SetDeviceHID, which gets no seams
// and therefore uses the real bus. Tests queue input reports or make the device refuse claims,
// then send "open" or "status" through handle(). They check the reply, the log and the output
// reports that reached the device.
class EmulatedDrawer : public ::testing::Test {
 protected:
  EmulatedDrawer() {
    CapturedLog quiet;
    auto ok = SetDeviceHID({42, "1234", "5678", "Cash drawer"});
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().text());
    if (ok) drawer = *ok;
  }

  UsbDrawer usb;
  std::optional<CashDrawer> drawer;
};

TEST_F(EmulatedDrawer, IsFoundByItsIdsWithItsTexts) {
  auto info = FindDeviceInfo("1234", "5678");
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->vendor_id, 0x1234);
  EXPECT_EQ(info->product_id, 0x5678);
  EXPECT_EQ(info->manufacturer_string, "Acme Corp");
  EXPECT_EQ(info->product_string, "Cash Drawer 9");
  EXPECT_EQ(info->serial_number, "SN0001");
  EXPECT_EQ(info->release_number, 0x0100);
  EXPECT_EQ(info->interface_number, 0);
  // The path depends on where the bus places the device, so the test asks just that there is one.
  EXPECT_FALSE(info->path.empty());
}

TEST_F(EmulatedDrawer, OpenSendsOutputReport01) {
  CapturedLog log;
  bus::Reply reply = drawer->handle("open");
  EXPECT_EQ(reply.first, "OK");
  EXPECT_FALSE(reply.second.has_value());
  // The device must see a single byte. An extra report number in front of it would show up here as
  // a longer report.
  EXPECT_THAT(usb.outputReports(), ElementsAre(Report{0x01}));
  EXPECT_THAT(log.messages(), ElementsAre("Written 1 bytes"));
}

TEST_F(EmulatedDrawer, StatusComesFromTheDrawersSecondReport) {
  struct Case {
    std::uint8_t first, second;
    std::string reply;
  };
  // The first report states the opposite of the second, so a reply taken from the first would fail
  // in both rounds.
  for (const auto& c : {Case{0x80, 0x00, "closed"}, Case{0x00, 0x80, "open"}}) {
    // Both reports are queued before the request is sent, so neither read has to wait for its time
    // limit.
    usb.report(c.first);
    usb.report(c.second);
    CapturedLog log;
    bus::Reply reply = drawer->handle("status");
    EXPECT_EQ(reply.first, c.reply);
    EXPECT_FALSE(reply.second.has_value()) << reply.second->text();
    EXPECT_THAT(log.messages(), IsEmpty());
  }
  EXPECT_THAT(usb.outputReports(), IsEmpty());
}

// Each of the two reads may wait 2000 ms, about 4 s together, which leaves ample room below the 10
// s checked. The log has one line because a failed first read is not logged.
TEST_F(EmulatedDrawer, ASilentDrawerAnswersEmptyWithinTheTimeLimit) {
  CapturedLog log;
  auto start = std::chrono::steady_clock::now();
  bus::Reply reply = drawer->handle("status");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply.first, "");
  ASSERT_TRUE(reply.second.has_value());
  EXPECT_EQ(reply.second->text(), "unknown status");
  EXPECT_THAT(log.messages(), ElementsAre("Unable to read status:  no status report within 2000 ms"));
  EXPECT_LT(took, std::chrono::seconds(10)) << "the request must end, not wait for ever";
}

TEST_F(EmulatedDrawer, UnopenableAndAbsentDrawersAnswerEmpty) {
  // The device stays listed but its interface cannot be claimed, so the look-up succeeds and the
  // open fails.
  usb.refuseClaims(true);
  {
    CapturedLog log;
    bus::Reply reply = drawer->handle("open");
    EXPECT_EQ(reply.first, "");
    EXPECT_THAT(log.messages(), ElementsAre("Open error:  hidapi: failed to open device"));
  }
  // Set-up accepts product id 9999 because it needs just some device on the bus. Each request then
  // fails at the look-up, before any claim, so the refusal still in force plays no part.
  auto absent = SetDeviceHID({42, "1234", "9999", "Cash drawer"});
  ASSERT_TRUE(absent);
  for (const char* request : {"open", "status"}) {
    CapturedLog log;
    bus::Reply reply = absent->handle(request);
    EXPECT_EQ(reply.first, "");
    ASSERT_TRUE(reply.second.has_value());
    EXPECT_EQ(reply.second->text(), "can't find hid. vendor id: 1234");
    EXPECT_THAT(log.messages(), ElementsAre("Finding HID error:  can't find hid. vendor id: 1234"));
  }
  EXPECT_THAT(usb.outputReports(), IsEmpty());
}

}  // namespace
}  // namespace ombrix::peripheral

int main(int argc, char** argv) {
  // This comes before InitGoogleTest, which removes the flags it knows from argv. The run under
  // the wrapper thus still gets flags such as a test filter.
  ombrix::testing::runUnderUmockdev(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
