// ombrix-printer-queue as its unit runs it, on a printer emulated in sysfs (umockdev) and a
// throw-away cupsd whose stand-in `usb` back end lists two printers and keeps the jobs' bytes.
#include <cstdlib>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "spooler/spooler.hpp"
#include "support/cups_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ombrix::testing::CupsServer;
using ombrix::testing::readFile;

constexpr const char* kTwoPrinters =
    "direct usb://Star/TSP100?serial=S9 \"Star TSP100\" \"Star TSP100\" \"MFG:Star;MDL:TSP100;\" \"\"\n"
    "direct usb://EPSON/TM-T20?serial=A1B2 \"EPSON TM-T20\" \"EPSON TM-T20\" \"MFG:EPSON;MDL:TM-T20;\" \"\"";
constexpr const char* kUri = "usb://EPSON/TM-T20?serial=A1B2";

// The helper's whole output: one log line "YYYY/MM/DD HH:MM:SS message".
::testing::AssertionResult isLogLine(const std::string& out, const std::string& message) {
  static const std::regex stamp(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )");
  if (out.size() > 20 && std::regex_match(out.substr(0, 20), stamp) && out.substr(20) == message + "\n")
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "output: \"" << out << "\"";
}

// Runs the helper for the emulated printer 1-4.1 (04b8:0202), with `server` as CUPS_SERVER.
ombrix::platform::ProcessOutput setUp(const std::string& server) {
  // umockdev's preload library comes before AddressSanitizer's runtime in a sanitizer build; the two
  // work together all the same (without ASan the variable is ignored).
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
  auto ran = ombrix::platform::systemProcessRunner().run(
      "env", {"CUPS_SERVER=" + server, "ASAN_OPTIONS=" + asanOptions, "umockdev-run", "-d", OMBRIX_SOURCE_DIR "/tests/tools/printer.umockdev", "--",
              OMBRIX_PRINTER_QUEUE_BINARY, "1-4.1"});
  if (!ran) ADD_FAILURE() << ran.error().text();
  return ran ? *ran : ombrix::platform::ProcessOutput{};
}

int addModifyRequests(const CupsServer& cups) {
  std::string log = readFile(cups.logDir() / "access_log");
  int n = 0;
  for (auto at = log.find("CUPS-Add-Modify-Printer"); at != std::string::npos; at = log.find("CUPS-Add-Modify-Printer", at + 1)) ++n;
  return n;
}

TEST(PrinterQueue, SetsUpARawQueueOnThePrintersUriOnceAndItsJobsArriveUnchanged) {
  CupsServer cups;
  fs::path printed = cups.addUsbBackend(kTwoPrinters);
  auto first = setUp(cups.socket());
  EXPECT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_TRUE(isLogLine(first.err, "Printer queue 04b8-0202 set up for usb://EPSON/TM-T20?serial=A1B2"));
  auto state = ombrix::spooler::cupsSpooler(cups.socket())->queue("04b8-0202");
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(*state, (ombrix::spooler::QueueState{true, true, true, true, false, kUri}));

  // Every byte value, as lpr hands it over: the service's way of printing.
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  ombrix::testing::TempDir job;
  job.write("job.bin", bytes);
  auto lpr = ombrix::platform::systemProcessRunner().run("lpr", {"-P", "04b8-0202", (job / "job.bin").string()});
  ASSERT_TRUE(lpr && lpr->succeeded()) << (lpr ? lpr->err : lpr.error().text());
  EXPECT_THAT(CupsServer::waitForJobs(printed, 1), ElementsAre(bytes));

  // Again: nothing to change, nothing sent to cupsd but questions.
  const int changes = addModifyRequests(cups);
  auto second = setUp(cups.socket());
  EXPECT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_TRUE(isLogLine(second.err, "Printer queue 04b8-0202 already set up for usb://EPSON/TM-T20?serial=A1B2"));
  EXPECT_EQ(addModifyRequests(cups), changes);
  EXPECT_EQ(ombrix::spooler::cupsSpooler(cups.socket())->queue("04b8-0202").value(), *state);
}

TEST(PrinterQueue, CorrectsAQueueOfThatNameOnAnotherDevice) {
  CupsServer cups;
  cups.addUsbBackend(kTwoPrinters);
  auto made = ombrix::platform::systemProcessRunner().run("lpadmin", {"-p", "04b8-0202", "-E", "-v", "usb://Star/TSP100?serial=S9"});
  ASSERT_TRUE(made && made->succeeded());
  auto ran = setUp(cups.socket());
  EXPECT_EQ(ran.exitStatus, 0) << ran.err;
  EXPECT_TRUE(isLogLine(ran.err, "Printer queue 04b8-0202 set up for usb://EPSON/TM-T20?serial=A1B2"));
  auto state = ombrix::spooler::cupsSpooler(cups.socket())->queue("04b8-0202");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (ombrix::spooler::QueueState{true, true, true, true, false, kUri}));
}

TEST(PrinterQueue, SaysInOneLineWhyItSetUpNothing) {
  {
    CupsServer cups;
    cups.addUsbBackend("direct usb://Star/TSP100?serial=S9 \"Star TSP100\" \"Star TSP100\" \"MFG:Star;MDL:TSP100;\" \"\"");
    auto ran = setUp(cups.socket());
    EXPECT_EQ(ran.exitStatus, 1);
    EXPECT_TRUE(isLogLine(ran.err, "Printer queue 04b8-0202 not set up: no USB device EPSON TM-T20 in cupsd's list"));
    EXPECT_FALSE(ombrix::spooler::cupsSpooler(cups.socket())->queue("04b8-0202").value().exists);
  }
  ombrix::testing::TempDir nothing;
  auto ran = setUp((nothing / "cups.sock").string());
  EXPECT_EQ(ran.exitStatus, 1);
  EXPECT_TRUE(isLogLine(ran.err, "Printer queue 04b8-0202 not set up: cupsd not reachable (" + (nothing / "cups.sock").string() + ")"));
}

}  // namespace
