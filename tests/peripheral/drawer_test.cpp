// The cash drawer's two requests against a scripted HID bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fakes.hpp"
#include "peripheral/drawer.hpp"

namespace ombrix::peripheral {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ombrix::testing::FakeHid;
using ombrix::testing::hidDevice;
using ombrix::testing::CapturedLog;
using Report = std::vector<std::uint8_t>;

// These tests drive a CashDrawer against a fake HID bus that records what is asked, opened,
// written, read and closed. The fixture lists two devices, builds the drawer through SetDeviceHID
// and then forgets that set-up look-up, so a test sees the bus traffic of its own requests. A test
// scripts the fake's reads or errors, sends one request and compares the reply pair, the captured
// log and the fake's records. Status tests go through the status() helper, which leaves the log
// lines of the latest call in logged.
class Drawer : public ::testing::Test {
 protected:
  Drawer() {
    hid.devices = {hidDevice("1-2:1.0", 0x046d, 0xc31c), hidDevice("1-1:1.0", 0x0dd4, 0x0205)};
    // Set-up logs the list of devices; this capture takes it up.
    CapturedLog quiet;
    auto set = SetDeviceHID({42, "0dd4", "0205", "Drawer"}, {.hid = &hid});
    EXPECT_TRUE(set);
    // A constructor cannot use ASSERT, so the result is tested again before it is dereferenced.
    if (set) drawer = *set;
    // Set-up asks the bus for ids 0 and 0. Left in the record, that entry would come before the
    // look-up that a request makes.
    hid.enumerations.clear();
  }

  // Captures the log for this one call and copies the messages out before the capture goes out of
  // scope, so that tests can check them afterwards.
  bus::Reply status() {
    CapturedLog capture;
    bus::Reply reply = drawer->CashDrawerStatus();
    logged = capture.messages();
    return reply;
  }

  // The drawer is given a pointer to this bus, so the bus is declared first and is destroyed last.
  FakeHid hid;
  std::optional<CashDrawer> drawer;
  std::vector<std::string> logged;
};

TEST_F(Drawer, OpenWritesTheOneByteReportAndClosesTheDevice) {
  CapturedLog log;
  bus::Reply reply = drawer->handle("open");
  EXPECT_EQ(reply.first, "OK");
  EXPECT_FALSE(reply.second.has_value());
  // The request looks the device up again, with the hex texts "0dd4" and "0205" turned into
  // numbers.
  EXPECT_THAT(hid.enumerations, ElementsAre(std::pair<std::uint16_t, std::uint16_t>{0x0dd4, 0x0205}));
  EXPECT_THAT(hid.opened, ElementsAre("1-1:1.0")) << "the drawer, not the first device listed";
  EXPECT_THAT(hid.written, ElementsAre(Report{0x01})) << "nothing in front of the report byte";
  EXPECT_EQ(hid.closed, 1);
  EXPECT_THAT(log.messages(), ElementsAre("Written 1 bytes"));
}

TEST_F(Drawer, FailedWriteAnswersEmptyAndStillCloses) {
  hid.writeError = Error("hidapi: unknown failure");
  CapturedLog log;
  bus::Reply reply = drawer->CashDrawerOpen();
  EXPECT_EQ(reply.first, "");
  ASSERT_TRUE(reply.second.has_value());
  EXPECT_EQ(reply.second->text(), "hidapi: unknown failure");
  EXPECT_EQ(hid.closed, 1);
  EXPECT_THAT(log.messages(), ElementsAre("Write failed: hidapi: unknown failure"));
}

// Runs two failures through two requests, four runs in total. In each one the reply carries the
// plain error, while the log line puts a prefix in front of it.
TEST_F(Drawer, BothRequestsReportLookUpAndOpenFailures) {
  struct Case {
    std::string productId;
    bool openFails;
    std::string error;
    std::string line;
  };
  for (const auto& c : {Case{"9999", false, "can't find hid. vendor id: 0dd4",
                             "Finding HID error:  can't find hid. vendor id: 0dd4"},
                        Case{"0205", true, "hidapi: failed to open device", "Open error:  hidapi: failed to open device"}}) {
    for (bool open : {true, false}) {
      SCOPED_TRACE(c.line + (open ? " / open" : " / status"));
      // A new bus for each run keeps the empty checks on written and readLimits free of traffic
      // from the run before.
      FakeHid bus;
      bus.devices = hid.devices;
      if (c.openFails) bus.openError = Error("hidapi: failed to open device");
      auto p = SetDeviceHID({42, "0dd4", c.productId, "Drawer"}, {.hid = &bus});
      // Set-up succeeds even for product id 9999, which is not listed; the mismatch shows up when
      // a request looks for the device.
      ASSERT_TRUE(p);
      CapturedLog log;
      bus::Reply reply = open ? p->CashDrawerOpen() : p->CashDrawerStatus();
      EXPECT_EQ(reply.first, "");
      ASSERT_TRUE(reply.second.has_value());
      EXPECT_EQ(reply.second->text(), c.error);
      EXPECT_THAT(log.messages(), ElementsAre(c.line));
      EXPECT_THAT(bus.written, IsEmpty());
      EXPECT_THAT(bus.readLimits, IsEmpty());
    }
  }
}

// One value for the first byte of the second report, with the reply it must give.
struct StatusCase {
  std::uint8_t second;
  std::string reply;  // empty: "unknown status"
};

class StatusByte : public Drawer, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusByte, TheSecondReportDecides) {
  const auto& c = GetParam();
  // The first report says the opposite, so only a reply taken from the second one passes.
  hid.reads = {Report{static_cast<std::uint8_t>(c.second == 0x00 ? 0x80 : 0x00), 0x55}, Report{c.second, 0x80, 0x00}};
  bus::Reply reply = status();
  EXPECT_EQ(reply.first, c.reply);
  if (c.reply.empty()) {
    ASSERT_TRUE(reply.second.has_value());
    EXPECT_EQ(reply.second->text(), "unknown status");
  } else {
    EXPECT_FALSE(reply.second.has_value());
  }
  EXPECT_THAT(logged, IsEmpty());
  EXPECT_EQ(hid.closed, 1);
  EXPECT_THAT(hid.written, IsEmpty());
}

// The whole byte is compared, not a single bit: 0xFF has the 0x80 bit set and is still unknown,
// and so are 0x01 and 0x7F, the neighbours of the two known values.
INSTANTIATE_TEST_SUITE_P(Bytes, StatusByte,
                         ::testing::Values(StatusCase{0x00, "closed"}, StatusCase{0x80, "open"}, StatusCase{0x01, ""},
                                           StatusCase{0x7F, ""}, StatusCase{0xFF, ""}));

// A status request makes two reads, and a failed read leaves the state found so far. With 0x00
// followed by a failure the reply is "closed"; with two failures there is no state to judge, so
// the reply is empty with "unknown status". A failure of the first read is not logged, a failure
// of the second is.
TEST_F(Drawer, StatusSurvivesFailedReadsAsFarAsTheBufferAllows) {
  using Read = FakeHid::Read;
  const Error failure("hidapi: unknown failure");
  struct Case {
    std::string name;
    std::vector<Read> reads;
    std::string reply;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"first read fails silently", {failure, Report{0x80}}, "open", {}},
      {"second read fails: the first report stands", {Report{0x00}, failure}, "closed",
       {"Unable to read status:  hidapi: unknown failure"}},
      {"both fail", {failure, failure}, "", {"Unable to read status:  hidapi: unknown failure"}},
      {"silent drawer", {FakeHid::Silence{}, FakeHid::Silence{}}, "",
       {"Unable to read status:  no status report within 2000 ms"}},
      {"silent after one report", {Report{0x80}, FakeHid::Silence{}}, "open",
       {"Unable to read status:  no status report within 2000 ms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hid.reads.assign(c.reads.begin(), c.reads.end());
    // The cases share the fixture's bus, so its records start afresh here. Otherwise the second
    // case would see four read limits and two closes.
    hid.readLimits.clear();
    hid.closed = 0;
    bus::Reply reply = status();
    EXPECT_EQ(reply.first, c.reply);
    if (c.reply.empty()) {
      ASSERT_TRUE(reply.second.has_value());
      EXPECT_EQ(reply.second->text(), "unknown status");
    }
    EXPECT_EQ(logged, c.lines);
    EXPECT_THAT(hid.readLimits, ElementsAre(std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)))
        << "every read has a time limit";
    EXPECT_EQ(hid.closed, 1);
  }
}

}  // namespace
}  // namespace ombrix::peripheral
