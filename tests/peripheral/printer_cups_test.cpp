// Printing through the real lpr into a throw-away cupsd whose raw queue keeps every job's bytes.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fakes.hpp"
#include "peripheral/printer.hpp"
#include "support/cups_server.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::peripheral {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ombrix::testing::CupsServer;
using ombrix::testing::CapturedLog;
using ombrix::testing::TempDir;

// These tests print through the real spooler client and check the bytes that come out at the far
// end of a raw queue. CupsServer supplies the queue and a directory of captured jobs, while the
// printer writes its job files into a temporary directory. A test adds the queue, prints, waits
// for the jobs to arrive and then checks that no job file is left.
class Spooler : public ::testing::Test {
 protected:
  CupsServer cups;
  TempDir spool;
  // The files go where the test can see that none is left behind.
  ReceiptPrinter printer{Identity{42, "0dd4", "0205", "Receipt printer"}, Seams{.printDir = spool.path()}};
};

TEST_F(Spooler, ActivationReceiptReachesThePrinterJobByJobInOrder) {
  // The queue name is vendor id and product id; the identity's leading 42 is not part of it.
  auto captured = cups.addRawQueue("0dd4-0205");
  CapturedLog log;
  printer.PrintActivationCode("XK4-9QZ");

  const std::vector<std::string> expected = {
      "\x1b\x40",        "\x1b\x64\x05", "\x1d\x21\x10", "Aktiveringskode", "\x1b\x64\x01",
      "\x1d\x21\x30",    "XK4-9QZ",      "\x1b\x64\x01", "\x1b\x64\x08",    "\x0a\x1b\x69",
  };
  // lpr returns once the job is handed over, before the queue has worked it off, so the test has
  // to wait for the ten jobs.
  EXPECT_EQ(CupsServer::waitForJobs(captured, expected.size()), expected);
  // The separate jobs show what arrived; the joined stream shows the order in which it arrived.
  std::string stream;
  for (const auto& job : expected) stream += job;
  EXPECT_EQ(ombrix::testing::readFile(captured / "stream.bin"), stream) << "jobs reached the printer out of order";
  EXPECT_TRUE(std::filesystem::is_empty(spool.path()));
  EXPECT_THAT(log.messages(), IsEmpty());
}

TEST_F(Spooler, RawBytesPassUnchangedAndAMissingQueueAnswersERROR) {
  auto captured = cups.addRawQueue("0dd4-0205");
  std::string raw;
  // Covers each byte value from 0x00 to 0xff, including NUL, newline and bytes that are not valid
  // UTF-8 by themselves.
  for (int i = 0; i < 256; ++i) raw += static_cast<char>(i);
  bus::Reply reply = printer.handle(raw);
  EXPECT_EQ(reply.first, "OK");
  EXPECT_FALSE(reply.second.has_value()) << reply.second->text();
  EXPECT_THAT(CupsServer::waitForJobs(captured, 1), ElementsAre(raw));

  // This identity leads to queue 0dd4-0999, which was not added, so lpr itself refuses the job.
  ReceiptPrinter unknown({42, "0dd4", "0999", "Receipt printer"}, {.printDir = spool.path()});
  reply = unknown.Print("receipt");
  EXPECT_EQ(reply.first, "ERROR");
  ASSERT_TRUE(reply.second.has_value());
  // Just the exit status is compared, since the rest of the text is lpr's own wording.
  EXPECT_THAT(reply.second->text(), HasSubstr("exit status 1"));
  EXPECT_TRUE(std::filesystem::is_empty(spool.path()));
}

}  // namespace
}  // namespace ombrix::peripheral
