// The printers' port watch behind its reader seam: one log line per change, never one per read;
// the last status standing while the spooler holds the printer; "unknown" with its reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "core/printer_watch.hpp"
#include "support/captured_log.hpp"

namespace ombrix::core {
namespace {

using namespace std::chrono_literals;
using checks::PortReading;
using checks::PortStatus;
using ::testing::ElementsAre;
using Outcome = PortReading::Outcome;

// Time moves only when the test says.
class SetClock final : public platform::Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::time_point{} + elapsed; }
  std::chrono::steady_clock::time_point steadyNow() override { return std::chrono::steady_clock::time_point{} + elapsed; }
  void sleepFor(std::chrono::milliseconds) override {}
  std::chrono::seconds elapsed{1000};
};

PortReading read(std::uint8_t byte) { return {Outcome::Read, checks::DecodePortStatus(byte), ""}; }
PortReading held() { return {Outcome::Held, {}, "no printer node: the spooler is printing"}; }
PortReading failed(std::string why) { return {Outcome::Failed, {}, std::move(why)}; }
PortReading absent() { return {Outcome::Absent, {}, "not plugged in"}; }

// One printer, 04b8:0202, whose reader gives the next reading of the test's list at each round.
class Watch : public ::testing::Test {
 protected:
  SetClock clock;
  std::vector<std::pair<std::string, std::string>> printers{{"04b8", "0202"}};
  std::deque<PortReading> readings;
  std::vector<std::string> asked;
  testing::CapturedLog log;
  // Last, so that its thread ends before what it reads goes.
  PrinterWatch watch{[this](const std::string& v, const std::string& p) {
                       asked.push_back(v + ":" + p);
                       auto next = readings.front();
                       readings.pop_front();
                       return next;
                     },
                     [this] { return printers; }, clock};
};

TEST_F(Watch, OneLinePerChangeOfPaperOnlineAndError) {
  const std::string P = "Printer 04b8-0202 ";
  const struct Step {
    PortReading reading;
    std::vector<std::string> logged;  // by this round
    const char* paper;                // as health would say it: "ok", "empty", "unknown"
  } steps[] = {
      {read(0x18), {}, "ok"},
      {read(0x18), {}, "ok"},
      {read(0x38), {P + "is out of paper"}, "empty"},
      {read(0x38), {}, "empty"},
      {held(), {}, "empty"},  // printing: the last status stands
      {read(0x38), {}, "empty"},
      {failed("LPGETSTATUS /dev/usb/lp0: Input/output error"),
       {P + "port status unknown: LPGETSTATUS /dev/usb/lp0: Input/output error"}, "unknown"},
      {failed("LPGETSTATUS /dev/usb/lp0: Input/output error"), {}, "unknown"},
      {read(0x38), {}, "empty"},  // as before it could not be told: no change
      {read(0x18), {P + "has paper again"}, "ok"},
      {read(0x08), {P + "is offline"}, "ok"},
      {read(0x10), {P + "is online again", P + "reports an error"}, "ok"},
      {read(0x18), {P + "no longer reports an error"}, "ok"},
      {absent(), {}, "unknown"},
      {read(0x38), {P + "is out of paper"}, "empty"},  // plugged in again without paper
      {failed("open /dev/usb/lp1: Permission denied"), {P + "port status unknown: open /dev/usb/lp1: Permission denied"},
       "unknown"},
      {read(0x38), {}, "empty"},
      {failed("open /dev/usb/lp1: Permission denied"), {P + "port status unknown: open /dev/usb/lp1: Permission denied"},
       "unknown"},  // again after a read in between
  };
  std::vector<std::string> expected;
  int round = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::Message() << "round " << ++round);
    readings.push_back(step.reading);
    watch.poll();
    expected.insert(expected.end(), step.logged.begin(), step.logged.end());
    EXPECT_EQ(log.messages(), expected);
    auto port = watch.port("04b8", "0202");
    ASSERT_TRUE(port);
    const std::string paper = !port->status ? "unknown" : port->status->paperEmpty ? "empty" : "ok";
    EXPECT_EQ(paper, step.paper);
    EXPECT_EQ(port->reason, step.reading.reason);
  }
  EXPECT_EQ(asked.size(), std::size(steps));
}

TEST_F(Watch, AFaultAtTheFirstReadIsLoggedAndTheTimesAreKept) {
  EXPECT_EQ(watch.port("04b8", "0202"), std::nullopt) << "not looked at yet";
  printers.emplace_back("0dd4", "0205");
  readings = {read(0x08), read(0x18)};
  watch.poll();
  EXPECT_THAT(log.messages(), ElementsAre("Printer 04b8-0202 is offline"));
  ASSERT_TRUE(watch.port("0dd4", "0205"));
  EXPECT_EQ(watch.port("0dd4", "0205")->status, (PortStatus{.paperEmpty = false, .online = true, .error = false}));

  const auto start = clock.elapsed;
  auto first = watch.port("04b8", "0202");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->changedAt, clock.now());
  EXPECT_EQ(first->readAt, clock.steadyNow());

  // The spooler holds it for a while: the status and when it changed stand, and so does when it
  // was read, which gives its age.
  printers.pop_back();
  clock.elapsed += 10s;
  readings = {held()};
  watch.poll();
  auto printing = watch.port("04b8", "0202");
  EXPECT_EQ(printing->status, first->status);
  EXPECT_EQ(printing->changedAt, first->changedAt);
  EXPECT_EQ(printing->readAt, first->readAt);

  clock.elapsed += 5s;
  readings = {read(0x08)};
  watch.poll();
  EXPECT_EQ(watch.port("04b8", "0202")->changedAt, first->changedAt) << "the same status again is no change";
  EXPECT_EQ(watch.port("04b8", "0202")->readAt, std::chrono::steady_clock::time_point{} + start + 15s);

  clock.elapsed += 5s;
  readings = {read(0x18)};
  watch.poll();
  EXPECT_EQ(watch.port("04b8", "0202")->changedAt, std::chrono::system_clock::time_point{} + start + 20s);
  EXPECT_THAT(log.messages(), ElementsAre("Printer 04b8-0202 is offline", "Printer 04b8-0202 is online again"));
}

// The thread looks at once, and stops when asked (in the middle of its pause).
TEST_F(Watch, ItsThreadLooksAtOnceAndStops) {
  for (int i = 0; i < 100; ++i) readings.push_back(read(0x38));
  watch.start();
  ASSERT_TRUE(log.waitFor("Printer 04b8-0202 is out of paper"));
  watch.stop();
  EXPECT_GE(asked.size(), 1u);
  EXPECT_THAT(log.messages(), ElementsAre("Printer 04b8-0202 is out of paper"));
}

}  // namespace
}  // namespace ombrix::core
