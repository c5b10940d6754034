// Which device URI is a printer's, and what setting up its queue changes, against a fake spooler.
#include "spooler/queue_setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ombrix::spooler {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The USB strings and the 1284 id name the printer differently here, so a match on EPSON/TM-T20
// can only come from the id's MFG and MDL.
const PrinterIdentity kEpson{"04B8", "0202", "A1B2", "Seiko Epson Corp.", "Receipt", "MFG:EPSON;CMD:ESC/POS;MDL:TM-T20;CLS:PRINTER;"};

Device usb(std::string uri) { return Device{std::move(uri), "", "", ""}; }

TEST(QueueName, IsVendorAndProductInLowerCase) { EXPECT_EQ(queueName(kEpson), "04b8-0202"); }

TEST(UsbUri, SplitsAndDecodes) {
  // The escaped slash must not split the URI: X%2F1 reads as X/1, and the interface option after &
  // stays out of the serial.
  auto uri = parseUsbUri("usb://Custom%20Engineering/TG2480-H?serial=X%2F1&interface=1");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->make, "Custom Engineering");
  EXPECT_EQ(uri->model, "TG2480-H");
  EXPECT_EQ(uri->serial, "X/1");
  // In turn: another scheme, no model, an escape cut short by the slash, and an escape that is not
  // hexadecimal.
  for (const char* bad : {"ipp://EPSON/TM-T20", "usb://EPSON", "usb://EP%2/TM", "usb://EPSON/TM?serial=%zz"})
    EXPECT_FALSE(parseUsbUri(bad)) << bad;
}

TEST(PickDevice, FindsThePrintersUri) {
  // With the 1284 id cleared, make and model have to come from the USB strings, so those are set
  // to what the URI says.
  PrinterIdentity noId = kEpson;
  noId.deviceId.clear();
  noId.manufacturer = "EPSON";
  noId.product = "TM-T20";
  PrinterIdentity noSerial = kEpson;
  noSerial.serial.clear();
  PrinterIdentity modelNamesMake = kEpson;
  modelNamesMake.deviceId = "MANUFACTURER:Epson;MODEL:Epson  TM-T20;";
  // The ipp entry has the right make and model but the wrong scheme, and the unit with serial
  // OTHER comes before the right one, so taking the first match by model would fail the case.
  const std::vector<Device> twoOfAKind = {usb("ipp://EPSON/TM-T20"), usb("usb://Star/TSP100"),
                                          usb("usb://EPSON/TM-T20?serial=OTHER"),
                                          usb("usb://EPSON/TM-T20?serial=A1B2&interface=1")};
  const struct {
    const char* what;
    PrinterIdentity printer;
    std::vector<Device> devices;
    // nullopt means that no device may be picked, even if one of the same model is listed.
    std::optional<std::string> picked;
  } cases[] = {
      {"the serial decides between two of a model", kEpson, twoOfAKind, "usb://EPSON/TM-T20?serial=A1B2&interface=1"},
      {"an equal serial beats a URI without one", kEpson,
       {usb("usb://EPSON/TM-T20"), usb("usb://EPSON/TM-T20?serial=A1B2")}, "usb://EPSON/TM-T20?serial=A1B2"},
      {"a URI without serial", kEpson, {usb("usb://EPSON/TM-T20")}, "usb://EPSON/TM-T20"},
      {"a printer without serial", noSerial, {usb("usb://EPSON/TM-T20?serial=Z9")}, "usb://EPSON/TM-T20?serial=Z9"},
      {"another unit of the model", kEpson, {usb("usb://EPSON/TM-T20?serial=OTHER")}, std::nullopt},
      {"the 1284 id, not the USB strings", kEpson, {usb("usb://Seiko%20Epson%20Corp./Receipt")}, std::nullopt},
      {"the USB strings without a 1284 id", noId, {usb("usb://EPSON/TM-T20?serial=A1B2")}, "usb://EPSON/TM-T20?serial=A1B2"},
      {"the make repeated in the model, other case", modelNamesMake, {usb("usb://EPSON/TM-T20")}, "usb://EPSON/TM-T20"},
      {"another model", kEpson, {usb("usb://EPSON/TM-T88V"), usb("usb://Star/TSP100")}, std::nullopt},
      {"no devices", kEpson, {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pickDevice(c.printer, c.devices), c.picked) << c.what;
}

// Records what is asked of it; answers from `state` and `devices`, or fails where told.
class FakeSpooler : public Spooler {
 public:
  // Like the other calls, this is recorded before the error check, so a call that fails still
  // shows up in `calls`.
  Result<QueueState> queue(const std::string& name) override {
    calls.push_back("queue " + name);
    if (!queueError.empty()) return fail(queueError);
    return state;
  }
  Result<std::vector<Device>> usbDevices(std::chrono::seconds timeout) override {
    calls.push_back("usbDevices " + std::to_string(timeout.count()));
    if (!listError.empty()) return fail(listError);
    return devices;
  }
  // Leaves `state` as it was: a later queue() would not show the change, so tests judge by the
  // recorded calls.
  Status setRawQueue(const std::string& name, const std::string& uri) override {
    calls.push_back("setRawQueue " + name + " " + uri);
    if (!setError.empty()) return fail(setError);
    return {};
  }
  Status enable(const std::string& name) override {
    calls.push_back("enable " + name);
    return {};
  }

  QueueState state;
  // The Star comes first, so a set-up that took the first device would point the queue at the
  // wrong printer.
  std::vector<Device> devices = {usb("usb://Star/TSP100"), usb("usb://EPSON/TM-T20?serial=A1B2")};
  // An empty text lets the call succeed; otherwise it is the error the call returns.
  std::string listError, queueError, setError;
  std::vector<std::string> calls;
};

constexpr const char* kUri = "usb://EPSON/TM-T20?serial=A1B2";
// A queue that needs no change: it exists, is enabled, accepts jobs, is raw and has the right
// device. Sharing is the one flag that has to be false.
const QueueState kRight{true, true, true, true, false, kUri};

TEST(SetUpQueue, ChangesOnlyWhatIsNotRight) {
  // Copies the right state and spoils only what the case names, so the expected calls follow from
  // that difference alone.
  auto with = [](auto change) {
    QueueState s = kRight;
    change(s);
    return s;
  };
  const std::vector<std::string> set = {"setRawQueue 04b8-0202 usb://EPSON/TM-T20?serial=A1B2"};
  const std::vector<std::string> enable = {"enable 04b8-0202"};
  // Order counts: the device is set before the queue is enabled, so no job goes to the old device
  // in between.
  const std::vector<std::string> both = {set[0], enable[0]};
  // A wrong device, a driver or sharing calls for setRawQueue; a stopped or rejecting queue calls
  // for enable. Neither brings the other along unless both kinds of fault are present.
  const struct {
    const char* what;
    QueueState state;
    std::vector<std::string> changes;
  } cases[] = {
      {"right already", kRight, {}},
      {"no queue", QueueState{}, both},
      {"another device", with([](QueueState& s) { s.deviceUri = "usb://EPSON/TM-T20?serial=OLD"; }), set},
      {"a driver", with([](QueueState& s) { s.raw = false; }), set},
      {"shared", with([](QueueState& s) { s.shared = true; }), set},
      {"stopped", with([](QueueState& s) { s.enabled = false; }), enable},
      {"rejecting jobs", with([](QueueState& s) { s.accepting = false; }), enable},
      {"another device and stopped", with([](QueueState& s) { s.deviceUri = "x"; s.enabled = false; }), both},
  };
  for (const auto& c : cases) {
    FakeSpooler spooler;
    spooler.state = c.state;
    // The 7 seconds come back in the recorded "usbDevices 7", which shows that the timeout is
    // passed on.
    auto outcome = setUpQueue(spooler, kEpson, std::chrono::seconds(7));
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().text();
    EXPECT_EQ(outcome->queue, "04b8-0202");
    EXPECT_EQ(outcome->deviceUri, kUri);
    EXPECT_EQ(outcome->changed, !c.changes.empty()) << c.what;
    // Both reads happen even when nothing is to change. The whole list is compared, so a needless
    // extra call fails the case too.
    std::vector<std::string> expected = {"usbDevices 7", "queue 04b8-0202"};
    expected.insert(expected.end(), c.changes.begin(), c.changes.end());
    EXPECT_EQ(spooler.calls, expected) << c.what;
  }
}

// Each step's failure ends the set-up, and the last recorded call shows how far it got.
TEST(SetUpQueue, SaysWhyAndTouchesNothingOnFailure) {
  FakeSpooler unreachable;
  unreachable.listError = "cupsd not reachable (/run/cups/cups.sock: No such file or directory)";
  auto failed = setUpQueue(unreachable, kEpson, std::chrono::seconds(7));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), unreachable.listError);
  EXPECT_THAT(unreachable.calls, ElementsAre("usbDevices 7"));

  FakeSpooler otherPrinters;
  // The right model with another serial is no match. The queue is then not even read, and the
  // error names the printer by its 1284 id, not by its USB strings.
  otherPrinters.devices = {usb("usb://Star/TSP100"), usb("usb://EPSON/TM-T20?serial=OTHER")};
  failed = setUpQueue(otherPrinters, kEpson, std::chrono::seconds(7));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no USB device EPSON TM-T20 in cupsd's list");
  EXPECT_THAT(otherPrinters.calls, ElementsAre("usbDevices 7"));

  // The default state is that of a missing queue, which needs both changes, so enable would be the
  // next call if the refusal did not end the set-up.
  FakeSpooler refusing;
  refusing.setError = "cupsd refused: Forbidden";
  failed = setUpQueue(refusing, kEpson, std::chrono::seconds(7));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "cupsd refused: Forbidden");
  EXPECT_EQ(refusing.calls.back(), "setRawQueue 04b8-0202 usb://EPSON/TM-T20?serial=A1B2");  // not enabled after

  // Without the queue's state there is no telling what is wrong with it, so nothing is changed.
  FakeSpooler unanswered;
  unanswered.queueError = "cupsd not reachable (Broken pipe)";
  failed = setUpQueue(unanswered, kEpson, std::chrono::seconds(7));
  ASSERT_FALSE(failed);
  EXPECT_THAT(unanswered.calls, ElementsAre("usbDevices 7", "queue 04b8-0202"));
}

}  // namespace
}  // namespace ombrix::spooler
