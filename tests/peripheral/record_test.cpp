// The peripherals: set-up, HID look-up by ids, queue name and request dispatch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fakes.hpp"
#include "peripheral/drawer.hpp"
#include "peripheral/printer.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::peripheral {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ombrix::testing::FakeHid;
using ombrix::testing::hidDevice;
using ombrix::testing::CapturedLog;

// These tests cover what the two peripherals share: reading hex ids, finding a device by them,
// set-up, naming and the dispatch of requests. FindDeviceInfo and SetDeviceHID run against a fake
// bus that records each enumeration, which shows whether a bad id was stopped before the bus was
// asked. Dispatch is tested through the common Handler interface, with a process runner that keeps
// the job bytes in place of a real spooler client. The last test checks the conversion of wide
// device texts to UTF-8.
struct IdCase {
  std::string text;
  std::optional<std::uint16_t> value;  // nullopt: rejected
};

class IdParsing : public ::testing::TestWithParam<IdCase> {};

TEST_P(IdParsing, VendorAndProductIdsAreStrict16BitHex) {
  const auto& c = GetParam();
  FakeHid hid;
  hid.devices = {hidDevice("1-1:1.0", 0x1234, 0x5678)};
  // Each text is tried in both positions with a valid id in the other, so neither position can be
  // more lenient.
  for (bool asVendor : {true, false}) {
    hid.enumerations.clear();
    auto found = asVendor ? FindDeviceInfo(c.text, "5678", hid) : FindDeviceInfo("1234", c.text, hid);
    if (!c.value) {
      ASSERT_FALSE(found.has_value()) << c.text;
      EXPECT_THAT(found.error().text(), HasSubstr("invalid hexadecimal id"));
      EXPECT_THAT(hid.enumerations, IsEmpty()) << "a bad id must not reach the bus";
    } else {
      // The test looks at what the bus was asked, not at whether a device was found: "ffff" is a
      // good id although no listed device has it.
      ASSERT_EQ(hid.enumerations.size(), 1u);
      auto asked = asVendor ? hid.enumerations[0].first : hid.enumerations[0].second;
      EXPECT_EQ(asked, *c.value) << c.text;
    }
  }
}

// Leading zeros are accepted at any length tried, so the value counts and not the number of
// digits: "000000000000ffff" is 0xffff, while "10000" is one above the 16-bit range. Signs, a 0x
// prefix, spaces, a newline and an empty text are rejected. "12\0" is built with length 3, since a
// parser that stops at NUL would take it for 0x12.
INSTANTIATE_TEST_SUITE_P(Ids, IdParsing,
                         ::testing::Values(IdCase{"0dd4", 0x0dd4}, IdCase{"0DD4", 0x0dd4}, IdCase{"00000dd4", 0x0dd4},
                                           IdCase{"ffff", 0xffff}, IdCase{"0", 0}, IdCase{"000000000000ffff", 0xffff},
                                           IdCase{"zz01", {}}, IdCase{"", {}}, IdCase{"0x12", {}},
                                           IdCase{"+12", {}}, IdCase{"-1", {}}, IdCase{"10000", {}},
                                           IdCase{"fffff", {}}, IdCase{" 12", {}}, IdCase{"12\n", {}},
                                           IdCase{std::string("12\0", 3), {}}));

TEST(FindDeviceInfo, ReturnsTheFirstMatchOrTheLookUpErrorWithTheIdTextUnchanged) {
  FakeHid hid;
  auto keyboard = hidDevice("1-2:1.0", 0x046d, 0xc31c, "Keyboard");
  auto drawer = hidDevice("1-1:1.0", 0x0dd4, 0x0205, "Drawer");
  hid.devices = {keyboard, drawer};

  EXPECT_EQ(FindDeviceInfo("0DD4", "0205", hid).value(), drawer);
  // Zero works as a wildcard in a HID enumeration, so both devices match and the first one listed
  // is returned.
  EXPECT_EQ(FindDeviceInfo("0000", "0000", hid).value(), keyboard) << "zero ids mean any device";

  auto absent = FindDeviceInfo("0DD4", "9999", hid);
  ASSERT_FALSE(absent.has_value());
  // Matching ignores the case of the hex digits, but the message repeats the text as it was given.
  EXPECT_EQ(absent.error().text(), "can't find hid. vendor id: 0DD4");
}

TEST(SetDeviceHID, TakesAnyListedDeviceWhateverItsIdsAndLogsTheList) {
  FakeHid hid;
  // The newline in the name would split the log line if the text were written as it stands; it is
  // expected as a quoted \n.
  auto keyboard = hidDevice("1-2:1.0", 0x046d, 0xc31c, "Key\nboard");
  hid.devices = {keyboard, hidDevice("1-1:1.0", 0x0dd4, 0x0205, "Drawer")};
  CapturedLog log;

  auto drawer = SetDeviceHID({42, "0dd4", "0205", "Cash drawer"}, {.hid = &hid});
  ASSERT_TRUE(drawer.has_value()) << drawer.error().text();
  // Set-up asks for the whole list with ids 0 and 0 and does not look for the drawer's own ids.
  EXPECT_THAT(hid.enumerations, ElementsAre(std::pair<std::uint16_t, std::uint16_t>{0, 0}));
  // This name includes the leading 42, unlike the spooler queue 0dd4-0205 that jobs are sent to.
  // The key leaves out both the 42 and the dashes.
  EXPECT_EQ(drawer->identity().queue(), "42-0dd4-0205");
  EXPECT_EQ(drawer->identity().key(), "0dd40205");
  EXPECT_EQ(drawer->identity().name, "Cash drawer");
  EXPECT_EQ(drawer->kind(), Kind::CashDrawer);

  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 1u) << "the whole list is one line, whatever the texts hold";
  EXPECT_THAT(lines[0], HasSubstr("046d"));
  EXPECT_THAT(lines[0], HasSubstr("\"Key\\nboard\""));
  EXPECT_THAT(lines[0], HasSubstr("\"Drawer\""));
}

TEST(SetDeviceHID, FailsOnBadIdsOrAnEmptyBus) {
  struct Case {
    std::string vendorId;
    std::vector<platform::HidDeviceInfo> bus;
    std::string error;  // empty: the parser's
  };
  // The first case has a device on the bus, so the bad id alone must cause the failure. The second
  // has good ids, so the empty bus must.
  for (const auto& c : {Case{"zz01", {hidDevice("1-1:1.0", 1, 2)}, ""}, Case{"0dd4", {}, "device not found"}}) {
    FakeHid hid;
    hid.devices = c.bus;
    CapturedLog log;
    auto drawer = SetDeviceHID({42, c.vendorId, "0205", "Cash drawer"}, {.hid = &hid});
    ASSERT_FALSE(drawer.has_value()) << c.vendorId;
    if (c.error.empty()) {
      EXPECT_THAT(drawer.error().text(), HasSubstr("zz01"));
    } else {
      EXPECT_EQ(drawer.error().text(), c.error);
      EXPECT_EQ(log.messages().size(), 1u) << "the empty list is logged too";
    }
  }
}

TEST(Identity, NamesTheQueueAndTheRememberedKey) {
  ReceiptPrinter p({42, "0dd4", "0205", "Receipt printer"});
  EXPECT_EQ(p.identity().queue(), "42-0dd4-0205");
  EXPECT_EQ(p.identity().key(), "0dd40205");
  EXPECT_EQ(p.kind(), Kind::Printer);

  // A negative number keeps its sign, so the name starts with a dash and splitting it at the first
  // one gives an empty part.
  const Identity negative{-7, "04b8", "0e15", ""};
  EXPECT_EQ(negative.queue(), "-7-04b8-0e15");
}

// Records each lpr call with the bytes its file held at that moment.
class RecordingRunner final : public platform::ProcessRunner {
 public:
  std::vector<std::string> printed;
  Result<platform::ProcessOutput> run(const std::string&, const std::vector<std::string>& args) override {
    // The file has to be read during the call, because the printer removes it once the client has
    // ended.
    printed.push_back(ombrix::testing::readFile(args.back()));
    platform::ProcessOutput out;
    // Status 0 makes the printer take the job as accepted and answer "OK".
    out.exitStatus = 0;
    return out;
  }
};

TEST(Handle, DispatchesByKindAndExactRequestText) {
  struct Case {
    std::string kind;
    std::string request;
    std::string reply;
    std::vector<std::vector<std::uint8_t>> written;  // drawer output reports
    std::vector<std::string> printed;                // spooler jobs
  };
  // The drawer knows "open" and "status" as exact texts. Other case, a trailing space, a newline
  // or an empty text gives an empty reply without an error. For the printer any request is the
  // payload, so "open" is printed as four bytes.
  const std::vector<Case> cases = {
      {"drawer", "open", "OK", {{0x01}}, {}},
      {"drawer", "status", "closed", {}, {}},
      {"drawer", "OPEN", "", {}, {}},
      {"drawer", "open ", "", {}, {}},
      {"drawer", "status\n", "", {}, {}},
      {"drawer", "", "", {}, {}},
      {"printer", "open", "OK", {}, {"open"}},
      {"printer", std::string("\x1b@\0\xff", 4), "OK", {}, {std::string("\x1b@\0\xff", 4)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " \"" + c.request + "\"");
    FakeHid hid;
    hid.devices = {hidDevice("1-1:1.0", 0x0dd4, 0x0205)};
    // Two reports for the status case; the second, 0x00, decides, hence "closed".
    hid.reads = {std::vector<std::uint8_t>{0x80}, std::vector<std::uint8_t>{0x00}};
    RecordingRunner lpr;
    ombrix::testing::TempDir dir;
    CapturedLog log;
    const Seams seams{.hid = &hid, .processes = &lpr, .printDir = dir.path()};
    std::unique_ptr<Handler> handler;
    if (c.kind == "drawer") {
      auto drawer = SetDeviceHID({42, "0dd4", "0205", "Drawer"}, seams);
      ASSERT_TRUE(drawer);
      // The handler gets its own copy, since the set-up result ends with this block.
      handler = std::make_unique<CashDrawer>(*drawer);
    } else {
      handler = std::make_unique<ReceiptPrinter>(Identity{42, "0dd4", "0205", "Printer"}, seams);
    }
    // Removes the enumeration made by the drawer's set-up, so that the checks below concern the
    // request alone.
    hid.enumerations.clear();

    bus::Reply reply = handler->handle(c.request);
    EXPECT_EQ(reply.first, c.reply);
    EXPECT_FALSE(reply.second.has_value()) << reply.second->text();
    EXPECT_EQ(hid.written, c.written);
    EXPECT_EQ(lpr.printed, c.printed);
    if (c.reply.empty()) {
      // A request the drawer does not know must not reach the bus at all, not even for a look-up.
      EXPECT_TRUE(hid.untouched());
    }
  }
}

TEST(WideToUtf8, EncodesScalarValuesAndEmptiesTextsWithInvalidOnes) {
  struct Case {
    std::wstring wide;
    std::string utf8;
  };
  // A wchar_t holds a whole code point here, so 0x1F600 is one element and becomes the four bytes
  // f0 9f 98 80. 0x10FFFF is the highest valid value and 0x110000 the first one beyond it. A
  // surrogate, a value out of range or a negative one empties the whole text, including the valid
  // "A" before it.
  for (const auto& c : std::vector<Case>{
           {L"Acme Corp", "Acme Corp"},
           {L"Caf\u00e9 \u20ac", "Caf\xc3\xa9 \xe2\x82\xac"},
           {std::wstring{wchar_t(0x1F600)}, "\xf0\x9f\x98\x80"},
           {std::wstring{wchar_t(0x10FFFF)}, "\xf4\x8f\xbf\xbf"},
           {std::wstring{L'A', wchar_t(0xD800), L'B'}, ""},
           {std::wstring{L'A', wchar_t(0xDFFF)}, ""},
           {std::wstring{L'A', wchar_t(0x110000)}, ""},
           {std::wstring{L'A', wchar_t(-1)}, ""},
           {L"", ""},
       }) {
    EXPECT_EQ(platform::wideToUtf8(c.wide), c.utf8);
  }
}

}  // namespace
}  // namespace ombrix::peripheral
