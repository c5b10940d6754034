// Printing through a stand-in lpr first on PATH, which keeps each job's arguments and bytes.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fakes.hpp"
#include "peripheral/printer.hpp"
#include "support/path_scripts.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::peripheral {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ombrix::testing::CapturedLog;
using ombrix::testing::PathScripts;
using ombrix::testing::readFile;
using ombrix::testing::StoppedClock;
using ombrix::testing::TempDir;

// These tests print through a shell script named lpr that records its arguments, the job file's
// bytes and the file's mode before it ends as the test wishes. The fixture's printer writes each
// job to a file named after the clock's milliseconds, starts lpr on it and removes it; printed()
// then reads the script's records back in call order. The clock stands still at this time, which
// makes file names predictable and name clashes certain. Tests of waiting use a clock that
// advances by itself, and tests of hanging clients use a process runner with short limits.
constexpr std::chrono::milliseconds kNow{1700000000123};

// A clock whose sleeps pass at once and move its steady time on; it keeps them.
class AdvancingClock final : public platform::Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::time_point(kNow); }
  // Steady time moves by the sleeps alone, so sixty sleeps of one second make a 60 s wait pass at
  // once. The wall clock stays at kNow, so file names do not change.
  std::chrono::steady_clock::time_point steadyNow() override { return start_ + total_; }
  void sleepFor(std::chrono::milliseconds duration) override {
    slept.push_back(duration);
    total_ += duration;
  }
  std::vector<std::chrono::milliseconds> slept;

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds total_{0};
};

struct Job {
  std::vector<std::string> args;
  std::string bytes;
  std::string mode;  // the file's permissions as lpr found them
};

// Starts with an lpr that accepts each job; a test that needs another ending calls useLpr again,
// which replaces the script.
class Printing : public ::testing::Test {
 protected:
  Printing() : clock(kNow) {
    useLpr("exit 0");
  }

  // The stand-in keeps every call in a directory of its own, listed in call order; `then` decides
  // how it ends.
  void useLpr(const std::string& then) {
    // "$3" is the job file, since the arguments are -P, the queue and the file. The directory is
    // added to the order file last, when its records are complete. `then` comes after all of that,
    // so a job that fails, hangs or deletes its file is still recorded.
    scripts.add("lpr", "d=$(mktemp -d '" + jobs.path().string() + "/job.XXXXXX') || exit 99\n" +
                           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args\"\n"
                           "cat \"$3\" > \"$d/bytes\"\n"
                           "stat -c %a \"$3\" > \"$d/mode\"\n"
                           "echo \"$d\" >> '" + jobs.path().string() + "/order'\n" + then + "\n");
  }

  // mktemp gives the directories random names, so the call order comes from the order file.
  // Without that file the result is empty, which is how tests see that lpr was not started.
  std::vector<Job> printed() const {
    std::vector<Job> result;
    std::istringstream order(readFile(jobs / "order"));
    for (std::string dir; std::getline(order, dir);) {
      Job job;
      std::istringstream args(readFile(fs::path(dir) / "args"));
      // The script writes one argument a line, so this holds for arguments without a newline.
      for (std::string a; std::getline(args, a);) job.args.push_back(a);
      job.bytes = readFile(fs::path(dir) / "bytes");
      job.mode = readFile(fs::path(dir) / "mode");
      // stat ends its output with a newline: "600\n" becomes "600". pop_back on an empty string is
      // undefined, hence the check.
      if (!job.mode.empty()) job.mode.pop_back();
      result.push_back(std::move(job));
    }
    return result;
  }

  std::vector<std::string> printedBytes() const {
    std::vector<std::string> bytes;
    for (auto& job : printed()) bytes.push_back(job.bytes);
    return bytes;
  }

  bool spoolEmpty() const { return fs::is_empty(spool.path()); }

  TempDir spool;  // stands for /tmp
  // Kept apart from the spool directory, so that the script's records do not make spoolEmpty()
  // false.
  TempDir jobs;
  PathScripts scripts;
  // Declared before the printer, which is given its address.
  StoppedClock clock;
  ReceiptPrinter printer{Identity{42, "0dd4", "0205", "Receipt printer"}, Seams{.clock = &clock, .printDir = spool.path()}};
};

// A string of 256 bytes that holds each byte value once, in rising order, starting with NUL.
std::string allByteValues() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

TEST_F(Printing, HandsTheExactBytesToLprAsOneJobAndRemovesTheFile) {
  // The payloads are an empty job, one with NUL bytes, each byte value once, and 16 MiB. The
  // second needs its length of 6 spelled out, because the literal would otherwise end at the first
  // NUL, after 2 bytes.
  const std::vector<std::string> payloads = {"", std::string("\x1b@\0\0\x80\xff", 6), allByteValues(),
                                             std::string(16 << 20, '\xa5')};
  CapturedLog log;
  for (const auto& payload : payloads) {
    bus::Reply reply = printer.Print(payload);
    EXPECT_EQ(reply.first, "OK");
    EXPECT_FALSE(reply.second.has_value());
  }
  auto jobsSeen = printed();
  ASSERT_EQ(jobsSeen.size(), payloads.size());
  // All four jobs use the same name, 1700000000123. That works because each file is removed before
  // the next job asks for it.
  const std::string file = (spool.path() / std::to_string(kNow.count())).string();
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(jobsSeen[i].args, ElementsAre("-P", "0dd4-0205", file));
    // Compared inside EXPECT_TRUE so that a failure does not print 16 MiB of payload.
    EXPECT_TRUE(jobsSeen[i].bytes == payloads[i]) << "payload bytes changed on the way";
    // The job file may be read and written by its owner alone.
    EXPECT_EQ(jobsSeen[i].mode, "600");
  }
  EXPECT_TRUE(spoolEmpty());
  EXPECT_THAT(log.messages(), IsEmpty());
}

TEST_F(Printing, AnswersERRORWhenTheSpoolerDoesNotTakeTheJob) {
  struct Case {
    std::string name;
    std::string then;  // how the stand-in ends; empty: there is no lpr at all
    std::string error;
  };
  // The error begins with how lpr ended. What lpr printed follows after a colon if there is any:
  // "exit 3" without output gives just "exit status 3".
  const std::vector<Case> cases = {
      {"queue missing", "echo 'lpr: Error - The printer or class does not exist.' >&2; exit 1",
       "exit status 1: lpr: Error - The printer or class does not exist."},
      {"silent failure", "exit 3", "exit status 3"},
      {"killed", "kill -9 $$", "signal: Killed"},
      {"no spooler client at all", "", "exec: \"lpr\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.then.empty()) {
      fs::remove(scripts.dir() / "lpr");
      ::setenv("PATH", scripts.dir().c_str(), 1);  // PathScripts puts the old PATH back
    } else {
      useLpr(c.then);
    }
    CapturedLog log;
    bus::Reply reply = printer.Print("receipt");
    EXPECT_EQ(reply.first, "ERROR");
    ASSERT_TRUE(reply.second.has_value());
    EXPECT_EQ(reply.second->text(), c.error);
    EXPECT_TRUE(spoolEmpty()) << "the job's file must go whatever lpr did";
    EXPECT_THAT(log.messages(), IsEmpty()) << "lpr's output belongs in the error, not the log";
  }
}

TEST_F(Printing, FileThatCannotBeCreatedAnswersERRORWithoutStartingLpr) {
  // The directory does not exist, so creating the job file fails before there is anything to hand
  // to lpr.
  printer = ReceiptPrinter(printer.identity(), {.clock = &clock, .printDir = spool.path() / "missing"});
  bus::Reply reply = printer.Print("receipt");
  EXPECT_EQ(reply.first, "ERROR");
  ASSERT_TRUE(reply.second.has_value());
  EXPECT_EQ(reply.second->text(),
            fmt::format("open {}/missing/{}: No such file or directory", spool.path().string(), kNow.count()));
  EXPECT_THAT(printed(), IsEmpty());
}

TEST_F(Printing, ATakenNameIsLeftAloneAndTheJobTakesTheNextOne) {
  // The name the stopped clock leads to is already in use, so the job has to move from
  // 1700000000123 to 1700000000124.
  spool.write(std::to_string(kNow.count()), "someone else's");
  bus::Reply reply = printer.Print("mine");
  EXPECT_EQ(reply.first, "OK");
  auto seen = printed();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].args.back(), (spool.path() / std::to_string(kNow.count() + 1)).string());
  EXPECT_EQ(seen[0].bytes, "mine");
  // The foreign file is neither overwritten nor removed; just the job's own file goes.
  EXPECT_EQ(spool.read(std::to_string(kNow.count())), "someone else's");
  EXPECT_FALSE(fs::exists(spool.path() / std::to_string(kNow.count() + 1)));
}

TEST_F(Printing, AFileAlreadyGoneIsLoggedAndTheReplyStands) {
  // The script deletes the job file itself, so the printer's own removal finds nothing. The job
  // was taken, so the reply stays "OK" and the failed removal appears in the log alone.
  useLpr("rm -f \"$3\"");
  CapturedLog log;
  bus::Reply reply = printer.Print("receipt");
  EXPECT_EQ(reply.first, "OK");
  EXPECT_FALSE(reply.second.has_value());
  const std::string file = (spool.path() / std::to_string(kNow.count())).string();
  EXPECT_THAT(log.messages(),
              ElementsAre("unable to remove tmp print file", "remove " + file + ": No such file or directory"));
}

TEST_F(Printing, CommandsAreJobsOfTheirOwn) {
  struct Case {
    std::string name;
    std::function<void(const ReceiptPrinter&)> call;
    std::vector<std::string> jobs;
  };
  // Feed sends its number as the last byte for 0 to 9 and prints nothing outside that range.
  // SetFontSize turns 1, 2 and 3 into 0x10, 0x20 and 0x30, and any other size tried here into
  // 0x10. Println makes two jobs, the text and then a feed of one. Feed(0) ends in a NUL byte, so
  // its string is built with an explicit length of 3.
  const std::vector<Case> cases = {
      {"InitPrint", [](const ReceiptPrinter& p) { p.InitPrint(); }, {"\x1b\x40"}},
      {"Feed(0)", [](const ReceiptPrinter& p) { p.Feed(0); }, {std::string("\x1b\x64\x00", 3)}},
      {"Feed(9)", [](const ReceiptPrinter& p) { p.Feed(9); }, {"\x1b\x64\x09"}},
      {"Feed(10)", [](const ReceiptPrinter& p) { p.Feed(10); }, {}},
      {"Feed(100)", [](const ReceiptPrinter& p) { p.Feed(100); }, {}},
      {"Feed(-1)", [](const ReceiptPrinter& p) { p.Feed(-1); }, {}},
      {"SetFontSize(0)", [](const ReceiptPrinter& p) { p.SetFontSize(0); }, {"\x1d\x21\x10"}},
      {"SetFontSize(1)", [](const ReceiptPrinter& p) { p.SetFontSize(1); }, {"\x1d\x21\x10"}},
      {"SetFontSize(2)", [](const ReceiptPrinter& p) { p.SetFontSize(2); }, {"\x1d\x21\x20"}},
      {"SetFontSize(3)", [](const ReceiptPrinter& p) { p.SetFontSize(3); }, {"\x1d\x21\x30"}},
      {"SetFontSize(4)", [](const ReceiptPrinter& p) { p.SetFontSize(4); }, {"\x1d\x21\x10"}},
      {"CutPaper", [](const ReceiptPrinter& p) { p.CutPaper(); }, {"\x0a\x1b\x69"}},
      {"Println", [](const ReceiptPrinter& p) { p.Println("abc"); }, {"abc", "\x1b\x64\x01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the order file forgets the jobs of the case before; their directories remain but
    // are no longer listed.
    fs::remove(jobs / "order");
    c.call(printer);
    EXPECT_EQ(printedBytes(), c.jobs);
  }
}

TEST_F(Printing, ActivationReceiptIsTenJobsInOrder) {
  // The script records the job and then fails, so the test can see that each job was still tried.
  useLpr("echo 'lpr: Error - The printer or class does not exist.' >&2; exit 1");
  CapturedLog log;
  printer.PrintActivationCode("XK4-9QZ");
  EXPECT_THAT(printedBytes(),
              ElementsAre(std::string("\x1b\x40"), std::string("\x1b\x64\x05"), std::string("\x1d\x21\x10"),
                          std::string("Aktiveringskode"), std::string("\x1b\x64\x01"), std::string("\x1d\x21\x30"),
                          std::string("XK4-9QZ"), std::string("\x1b\x64\x01"), std::string("\x1b\x64\x08"),
                          std::string("\x0a\x1b\x69")))
      << "a failed job does not stop the ones after it";
  // None is dropped without a word.
  auto said = log.messages();
  // One line for each of the ten jobs, so a failure cannot pass unnoticed although
  // PrintActivationCode gives no reply.
  EXPECT_EQ(said.size(), 10u);
  for (const auto& line : said)
    EXPECT_EQ(line, "Activation receipt: a job was not printed: exit status 1: lpr: Error - The printer or class does "
                    "not exist.");
  EXPECT_TRUE(spoolEmpty());
}

// The spooler's queue of a printer just plugged in comes some seconds after its "add": a job
// waits for it, asking every second, and fails only at the bound, without starting lpr. (Whether
// to wait, the spooler and the USB bus tell: tested in the booted box, tests/system.)
TEST_F(Printing, AJobWaitsForItsSpoolerQueueWithinABound) {
  struct Case {
    std::string name;
    std::vector<bool> waits;  // the answers, in turn; the last one stays
    std::string reply;
    std::size_t asked;
    std::vector<std::string> log;
  };
  const std::string waiting = "Waiting for spooler queue 0dd4-0205";
  // The first question comes before any sleep, so a 60 s bound with one question a second makes 61
  // questions and 60 sleeps. The waiting line is logged once, however many questions follow.
  const std::vector<Case> cases = {
      {"there at once", {false}, "OK", 1, {}},
      {"there at the third question", {true, true, false}, "OK", 3, {waiting}},
      {"never there", {true}, "ERROR", 61, {waiting}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(jobs / "order");
    // Each case gets its own clock and so starts with no time passed and no sleeps recorded.
    AdvancingClock steps;
    std::vector<std::string> asked;
    const ReceiptPrinter awaiting{
        printer.identity(),
        Seams{.clock = &steps,
              .printDir = spool.path(),
              .queueAwaited = [&](const std::string& vendorId, const std::string& productId) {
                asked.push_back(vendorId + ":" + productId);
                // The question is recorded first, so the index starts at 0 and stops at the last
                // answer. With {true, true, false} the third question reads index 2; with {true}
                // question 61 still reads index 0.
                return c.waits[std::min(asked.size(), c.waits.size()) - 1];
              }}};
    CapturedLog log;
    bus::Reply reply = awaiting.Print("job");
    EXPECT_EQ(reply.first, c.reply);
    EXPECT_EQ(asked, std::vector<std::string>(c.asked, "0dd4:0205"));
    // There is a sleep between two questions but none after the last: three questions give two
    // sleeps.
    EXPECT_EQ(steps.slept, std::vector<std::chrono::milliseconds>(c.asked - 1, kQueueAsk));
    EXPECT_EQ(log.messages(), c.log);
    // When the queue does not come, lpr is not started, so there are no bytes at all.
    EXPECT_EQ(printedBytes(), c.reply == "OK" ? std::vector<std::string>{"job"} : std::vector<std::string>{});
    if (c.reply == "ERROR") {
      ASSERT_TRUE(reply.second);
      EXPECT_EQ(reply.second->text(), "spooler queue 0dd4-0205 not there within 60 s");
    }
  }
}

// The activation receipt waits for its spooler queue once, not once a job: a queue that never
// comes costs one bound, and each job is then said not to be printed for it.
TEST_F(Printing, TheActivationReceiptWaitsForItsSpoolerQueueOnce) {
  struct Case {
    std::string name;
    std::vector<bool> waits;  // the answers, in turn; the last one stays
    std::size_t asked;
    std::size_t printed;
  };
  // The receipt has ten jobs. If each one waited for itself, the second case would ask 610 times
  // instead of 61, and the first more than three times.
  const std::vector<Case> cases = {{"there at the third question", {true, true, false}, 3, 10},
                                   {"never there", {true}, 61, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(jobs / "order");
    AdvancingClock steps;
    std::size_t asked = 0;
    const ReceiptPrinter awaiting{printer.identity(),
                                  Seams{.clock = &steps, .printDir = spool.path(), .queueAwaited = [&](auto&, auto&) {
                                          // The counter is raised before it is used, so the first
                                          // question reads index 0 and later ones stay at the last
                                          // answer.
                                          return c.waits[std::min(++asked, c.waits.size()) - 1];
                                        }}};
    CapturedLog log;
    awaiting.PrintActivationCode("XK4-9QZ");
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(printedBytes().size(), c.printed);
    const auto lines = log.messages();
    // Either the ten jobs are printed and no such line appears, or none is printed and there are
    // ten. The lines are counted, not compared as a list, because the log may hold others too.
    // std::count returns a signed number, hence the cast.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Activation receipt: a job was not printed: spooler queue 0dd4-0205 not there within 60 s"),
              static_cast<long>(10 - c.printed));
  }
}

// The spooler client is bounded: one that hangs gets the print error at the deadline, one that
// exits but leaves a child holding its output is not waited for; either way the next job prints.
TEST_F(Printing, AHungSpoolerClientIsCutOffAndTheNextJobPrints) {
  // Limits of 300 ms and 100 ms keep the test short. The printer holds the address of this local
  // runner and must not print once the test body has ended.
  platform::SystemProcessRunner runner(std::chrono::milliseconds(300), std::chrono::milliseconds(100));
  printer = ReceiptPrinter(printer.identity(), {.processes = &runner, .clock = &clock, .printDir = spool.path()});
  struct Case {
    std::string name;
    std::string then;  // for the job "stuck" only
    std::string reply;
    std::string error;
  };
  // The first client hangs itself and is killed, which fails the job. The second exits with
  // success at once while its child keeps the inherited output open, so the job counts as printed.
  const std::vector<Case> cases = {
      {"sleeps", "sleep 1000", "ERROR", "timed out: killed"},
      {"forks a sleeper holding its output", "sleep 1000 &", "OK", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script hangs just for the job whose bytes are "stuck"; "next" runs through the same
    // script and must get through.
    useLpr("if [ \"$(cat \"$3\")\" = stuck ]; then " + c.then + "\nfi");
    auto started = std::chrono::steady_clock::now();
    bus::Reply stuck = printer.Print("stuck");
    // The sleeper would last 1000 s, so ending within ten seconds shows that nobody waited for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(stuck.first, c.reply);
    EXPECT_EQ(stuck.second ? stuck.second->text() : "", c.error);
    EXPECT_EQ(printer.Print("next").first, "OK");
    EXPECT_EQ(printedBytes().back(), "next");
    EXPECT_TRUE(spoolEmpty());
  }
}

TEST_F(Printing, AHungJobDoesNotStopTheActivationReceipt) {
  platform::SystemProcessRunner runner(std::chrono::milliseconds(300), std::chrono::milliseconds(100));
  printer = ReceiptPrinter(printer.identity(), {.processes = &runner, .clock = &clock, .printDir = spool.path()});
  // Just the fourth of the ten jobs hangs. It was recorded before it hung, so the count below is
  // still ten.
  useLpr("if [ \"$(cat \"$3\")\" = Aktiveringskode ]; then sleep 1000; fi");
  printer.PrintActivationCode("XK4-9QZ");
  EXPECT_EQ(printedBytes().size(), 10u);
  EXPECT_EQ(printedBytes().back(), "\x0a\x1b\x69");
}

TEST_F(Printing, JobsStartedInTheSameMillisecondOnTwoThreadsKeepTheirOwnFiles) {
  // lpr lingers so that both jobs' files exist at the same time.
  useLpr("sleep 0.3");
  bus::Reply first, second;
  // Both threads read the same stopped time and so try the same file name first. One of them has
  // to take another name, or the jobs would share a file.
  std::thread a([&] { first = printer.Print("first job"); });
  std::thread b([&] { second = printer.Print("second job"); });
  a.join();
  b.join();
  EXPECT_EQ(first.first, "OK");
  EXPECT_EQ(second.first, "OK");
  auto seen = printed();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].args.back(), seen[1].args.back());
  std::vector<std::string> bytes = {seen[0].bytes, seen[1].bytes};
  // Which thread reaches lpr first is not fixed, so the bytes are sorted before they are compared.
  std::sort(bytes.begin(), bytes.end());
  EXPECT_THAT(bytes, ElementsAre("first job", "second job"));
  EXPECT_TRUE(spoolEmpty());
}

}  // namespace
}  // namespace ombrix::peripheral
