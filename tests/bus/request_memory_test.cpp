// The memory of handled requests, with a hand-moved clock and real files in a scratch directory.
#include "bus/request_memory.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::bus {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::TempDir;

// Time moves only through sleepFor, which takes a negative duration as well, so a test can step
// the clock back.
class ManualClock final : public platform::Clock {
 public:
  std::chrono::system_clock::time_point now() override { return now_; }
  void sleepFor(std::chrono::milliseconds d) override { now_ += d; }

 private:
  // About 56 years after the epoch, so a step back by a week still leaves a time after it.
  std::chrono::system_clock::time_point now_{std::chrono::milliseconds(1'765'000'000'000)};
};

// `redelivered` is true by default because most calls build the delivery a test asks Recall about;
// the first handling of a request passes false.
DeliveredMessage request(std::optional<std::string> correlationId, std::string body, bool redelivered = true) {
  DeliveredMessage d;
  d.properties.correlationId = std::move(correlationId);
  d.body = std::move(body);
  d.redelivered = redelivered;
  return d;
}

// Handles `d` as the server does: remembers `reply` when the request has a key.
void handled(RequestMemory& memory, const DeliveredMessage& d, const std::string& reply) {
  // A request without a key is passed over in silence, so a test that expects an entry has to give
  // a non-empty correlation id.
  if (auto key = RequestMemory::KeyOf(d)) memory.Remember(*key, reply);
}

// Counts line feeds, so a torn last line without its line feed is not counted.
std::size_t lineCount(const std::filesystem::path& file) {
  std::string text = testing::readFile(file);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class RequestMemoryTest : public ::testing::Test {
 protected:
  // The fixture outlives the memories made in the test bodies, so the clock and the directory are
  // still there when a memory is destroyed.
  ManualClock clock;
  TempDir dir;
  // Built from `dir`, which therefore has to be declared first. Some tests write this file by its
  // literal name, so a change here must be made there too.
  std::filesystem::path file = dir / "handled-42-0dd4-0205";
  CapturedLog log;
};

TEST_F(RequestMemoryTest, ARedeliveryOfTheSameIdAndBodyIsRecalled) {
  RequestMemory memory({}, clock);
  handled(memory, request("id-1", "receipt A", false), "OK");
  struct Case {
    const char* what;
    DeliveredMessage delivery;
    std::optional<std::string> recalled;
  };
  // Each row after the first changes one part of the remembered request: the flag, the body or the
  // id. Only all three together may bring the reply back, and the last two rows have no key at
  // all.
  const Case cases[] = {
      {"the same request redelivered", request("id-1", "receipt A"), "OK"},
      {"not flagged as redelivered: sent twice on purpose", request("id-1", "receipt A", false), std::nullopt},
      {"another body under the same id", request("id-1", "receipt B"), std::nullopt},
      {"the same body under another id", request("id-2", "receipt A"), std::nullopt},
      {"no correlation id", request(std::nullopt, "receipt A"), std::nullopt},
      {"an empty correlation id", request("", "receipt A"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(memory.Recall(c.delivery), c.recalled) << c.what;
}

TEST_F(RequestMemoryTest, RequestsWithoutACorrelationIdAreNotRemembered) {
  EXPECT_FALSE(RequestMemory::KeyOf(request(std::nullopt, "x")));
  EXPECT_FALSE(RequestMemory::KeyOf(request("", "x")));
  auto a = RequestMemory::KeyOf(request("id", "x"));
  // The length is given because a string made from the literal alone would end at the zero byte
  // and equal "x", and the digests would then be the same.
  auto b = RequestMemory::KeyOf(request("id", std::string("x\0", 2)));
  // An ASSERT, since the lines below dereference both keys.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->digest.size(), 32u);
  EXPECT_NE(a->digest, b->digest) << "the whole body counts";
  EXPECT_EQ(a->digest, RequestMemory::KeyOf(request("other", "x"))->digest) << "the digest is the body's alone";
}

TEST_F(RequestMemoryTest, TheNewestReplyOfARepeatedRequestIsRecalled) {
  RequestMemory memory({}, clock);
  handled(memory, request("id", "status", false), "closed");
  // Both requests have the same key, so the later reply has to win over the earlier one.
  handled(memory, request("id", "status", false), "open");
  EXPECT_EQ(memory.Recall(request("id", "status")), "open");
}

TEST_F(RequestMemoryTest, KeepsTheLastThousandRequests) {
  RequestMemory memory({}, clock);
  // Counting from 0 to 1000 inclusive makes 1001 requests, one more than the default limit, so
  // exactly id-0 has to go.
  for (int i = 0; i <= 1000; ++i) handled(memory, request("id-" + std::to_string(i), "p", false), std::to_string(i));
  EXPECT_EQ(memory.size(), 1000u);
  EXPECT_FALSE(memory.Recall(request("id-0", "p"))) << "the oldest went with the 1001st";
  EXPECT_EQ(memory.Recall(request("id-1", "p")), "1");
  EXPECT_EQ(memory.Recall(request("id-1000", "p")), "1000");
}

// A box cut off for a week, or whose clock a time service steps by hours (a board without a
// real-time clock boots with a stale time): a request it handled before is still known when the
// broker delivers it again, in RAM and across a restart.
TEST_F(RequestMemoryTest, NoClockChangeForgetsARequest) {
  // Each jump is made twice and the clock is not reset between rounds. The first four cancel out
  // (+2 h, +14 days, -2 h, -14 days), and the last leaves the clock 60 years ahead.
  const std::chrono::seconds jumps[] = {1h, 24h * 7, -1h, -24h * 7, 24h * 365 * 30};
  for (auto jump : jumps) {
    SCOPED_TRACE(jump.count());
    // A file for each jump: with a shared one, the lines of an earlier round could satisfy the
    // recalls of this one.
    const auto f = dir / ("handled-jump-" + std::to_string(jump.count()));
    {
      RequestMemory memory(f, clock);
      handled(memory, request("print-1", "receipt", false), "OK");
      clock.sleepFor(jump);
      EXPECT_EQ(memory.Recall(request("print-1", "receipt")), "OK");
      handled(memory, request("print-2", "receipt", false), "OK");
    }
    // The clock jumps again while no memory is open, as it may while the box is off.
    clock.sleepFor(jump);
    RequestMemory again(f, clock);
    EXPECT_EQ(again.Recall(request("print-1", "receipt")), "OK");
    EXPECT_EQ(again.Recall(request("print-2", "receipt")), "OK");
    EXPECT_EQ(again.size(), 2u);
  }
}

// The count bound drops the request handled first, whatever the times the clock gave them.
TEST_F(RequestMemoryTest, TheOldestHandledGoesFirstWhenTheClockWentBack) {
  const MemoryLimits limits{.count = 3};
  {
    RequestMemory memory(file, clock, limits);
    handled(memory, request("a", "p", false), "OK");
    clock.sleepFor(-24h * 7);
    // The fourth request exceeds the limit of 3, and "a" has to go although its time is now the
    // latest. Dropping by time would take one of the others instead.
    for (const char* id : {"b", "c", "d"}) handled(memory, request(id, "p", false), "OK");
    EXPECT_FALSE(memory.Recall(request("a", "p")));
    EXPECT_TRUE(memory.Recall(request("b", "p")));
    handled(memory, request("e", "p", false), "OK");
  }
  // Loading has to follow the order of handling too: "c", "d" and "e" fill all three places, so an
  // "a" or "b" that came back would push one of them out.
  RequestMemory again(file, clock, limits);
  EXPECT_FALSE(again.Recall(request("b", "p")));
  for (const char* id : {"c", "d", "e"}) EXPECT_TRUE(again.Recall(request(id, "p"))) << id;
}

TEST_F(RequestMemoryTest, LongRepliesAreNotRemembered) {
  RequestMemory memory({}, clock);
  // One byte over the limit is left out and exactly the limit is kept, so the bound is inclusive.
  handled(memory, request("long", "p", false), std::string(RequestMemory::kMaxReply + 1, 'x'));
  handled(memory, request("longest", "p", false), std::string(RequestMemory::kMaxReply, 'x'));
  EXPECT_FALSE(memory.Recall(request("long", "p")));
  EXPECT_EQ(memory.Recall(request("longest", "p")), std::string(RequestMemory::kMaxReply, 'x'));
}

// ---- the file ---------------------------------------------------------------------------------

TEST_F(RequestMemoryTest, ARestartRecallsWhatTheFileKeeps) {
  // Bytes that could upset a file of lines: spaces, equals signs, line feeds, a zero and a byte
  // above ASCII. The "%41" would come back as "A" if it were percent-decoded without having been
  // escaped.
  const std::string oddId = std::string("id %41 =x\n\0\xff", 12);
  const std::string oddReply = std::string(" %0a\r\n\0\xff=", 10);
  {
    RequestMemory memory(file, clock);
    handled(memory, request("id-1", "receipt", false), "OK");
    handled(memory, request(oddId, "receipt", false), oddReply);
    handled(memory, request("empty", "receipt", false), "");
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Three requests give three lines although an id and a reply contain line feeds, so these cannot
  // stand in the file as they are.
  EXPECT_EQ(lineCount(file), 3u);

  RequestMemory again(file, clock);
  EXPECT_EQ(again.Recall(request("id-1", "receipt")), "OK");
  EXPECT_EQ(again.Recall(request(oddId, "receipt")), oddReply);
  // An empty reply is still a reply: Recall returns an optional that holds "", not an empty
  // optional.
  EXPECT_EQ(again.Recall(request("empty", "receipt")), "");
  EXPECT_FALSE(again.Recall(request("id-1", "other receipt")));
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(log.messages().empty()) << log.messages().front();
}

TEST_F(RequestMemoryTest, AnOpenFileIsMadeOwnerOnly) {
  // The file exists before the memory opens it, so a mode given at creation would not apply; the
  // permissions have to be narrowed on the existing file, before any request is handled.
  dir.write("handled-42-0dd4-0205", "", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  RequestMemory memory(file, clock);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RequestMemoryTest, ATornLastLineCostsThatLineOnly) {
  {
    RequestMemory memory(file, clock);
    handled(memory, request("first", "p", false), "OK");
    handled(memory, request("second", "p", false), "OK");
  }
  std::string whole = testing::readFile(file);
  ASSERT_EQ(lineCount(file), 2u);
  const auto secondStart = whole.find('\n') + 1;
  // Torn anywhere inside the second line, or with its bytes never written (a crash leaves zeros).
  std::vector<std::string> torn;
  // The cuts start one byte into the second line and stay below the full size, so no variant holds
  // the whole line.
  for (auto cut = secondStart + 1; cut < whole.size(); cut += 7) torn.push_back(whole.substr(0, cut));
  torn.push_back(whole.substr(0, secondStart) + std::string(whole.size() - secondStart, '\0'));
  for (const auto& content : torn) {
    // Put back for each variant, since the round before added "third" to the file.
    dir.write("handled-42-0dd4-0205", content);
    {
      RequestMemory memory(file, clock);
      EXPECT_EQ(memory.Recall(request("first", "p")), "OK") << content.size();
      EXPECT_FALSE(memory.Recall(request("second", "p"))) << content.size();
      // Were this line appended directly to the torn piece, the two would make one damaged line
      // and "third" would be lost at the next start.
      handled(memory, request("third", "p", false), "OK");
    }
    RequestMemory next(file, clock);
    EXPECT_EQ(next.Recall(request("third", "p")), "OK") << "a line after the torn one is whole; " << content.size();
  }
}

TEST_F(RequestMemoryTest, ADamagedLineIsSkipped) {
  {
    RequestMemory memory(file, clock);
    for (const char* id : {"a", "b", "c"}) handled(memory, request(id, "p", false), "OK");
  }
  std::string text = testing::readFile(file);
  // Lines stand in the order of handling, so the one after the first line feed belongs to "b".
  auto second = text.find('\n') + 1;
  text[second + 20] ^= 0x01;  // one bit inside the digest of "b"
  dir.write("handled-42-0dd4-0205", text);
  RequestMemory memory(file, clock);
  EXPECT_TRUE(memory.Recall(request("a", "p")));
  EXPECT_FALSE(memory.Recall(request("b", "p")));
  EXPECT_TRUE(memory.Recall(request("c", "p")));
}

TEST_F(RequestMemoryTest, AMissingOrUnusableFileGivesAnEmptyMemory) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    bool logged;
  };
  // Only the oversized file, 8 << 20 = 8,388,608 line feeds, is expected to log something. The
  // others hold nothing to recall and are passed over silently.
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"empty", "", false},
      {"lines of something else", "OMBRIX_TOKEN=x\nhello world\n\n", false},
      {"no line feed at all", std::string(5000, 'a'), false},
      {"oversized", std::string(8 << 20, '\n'), true},
  };
  for (const auto& c : cases) {
    // The round before left a good file behind, and the "missing" case needs none. Removing a file
    // that does not exist is no error.
    std::filesystem::remove(file);
    if (c.content) dir.write("handled-42-0dd4-0205", *c.content);
    // A log for each row, so that a message of one case is not counted for another.
    CapturedLog caseLog;
    RequestMemory memory(file, clock);
    EXPECT_EQ(memory.size(), 0u) << c.what;
    // Checked before anything is remembered, so only what loading logged counts.
    EXPECT_EQ(!caseLog.messages().empty(), c.logged) << c.what;
    handled(memory, request("id", "p", false), "OK");
    // One line means the old content was replaced: appending to the three lines of something else
    // would give four.
    EXPECT_EQ(lineCount(file), 1u) << c.what << ": replaced by a good file";
  }
}

TEST_F(RequestMemoryTest, ADirectoryInPlaceOfTheFileGivesAnEmptyMemory) {
  std::filesystem::create_directory(file);  // a directory where the file should be
  RequestMemory memory(file, clock);
  EXPECT_EQ(memory.size(), 0u);
  handled(memory, request("id", "p", false), "OK");
  EXPECT_EQ(memory.Recall(request("id", "p")), "OK") << "still remembered in RAM";
}

// A rewrite cut off by a crash leaves its temporary file: the next start removes it, and only it.
TEST_F(RequestMemoryTest, StartRemovesTheTemporariesOfAnInterruptedRewrite) {
  const std::string name = file.filename().string();
  // Only the first name is this file's own with exactly six characters after ".tmp-". The others
  // have five, another file's name, or seven, and have to stay.
  for (const std::string& other : {name + ".tmp-a1B2c3", name + ".tmp-a1B2c", std::string("handled-other.tmp-a1B2c3"), name + ".tmp-zzzzzzz"})
    std::ofstream(dir / other) << "x";
  RequestMemory memory(file, clock);
  EXPECT_FALSE(std::filesystem::exists(dir / (name + ".tmp-a1B2c3")));
  for (const std::string& kept : {name + ".tmp-a1B2c", std::string("handled-other.tmp-a1B2c3"), name + ".tmp-zzzzzzz"})
    EXPECT_TRUE(std::filesystem::exists(dir / kept)) << kept;
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Removed " + name + ".tmp-a1B2c3, left by an interrupted save"});
}

TEST_F(RequestMemoryTest, TheFileHoldsAtMostTwiceTheCount) {
  const MemoryLimits limits{.count = 5};
  {
    RequestMemory memory(file, clock, limits);
    // Appending alone would reach 23 lines. To stay within 2 * 5 = 10 the file has to be rewritten
    // along the way with only the requests still remembered.
    for (int i = 0; i < 23; ++i) {
      handled(memory, request(std::to_string(i), "p", false), "OK");
      EXPECT_LE(lineCount(file), 2 * limits.count) << i;
    }
  }
  RequestMemory memory(file, clock, limits);
  EXPECT_EQ(memory.size(), 5u);
  // Of the requests 0 to 22 the last five are 18 to 22, so 17 is the newest one forgotten.
  EXPECT_TRUE(memory.Recall(request("22", "p")));
  EXPECT_TRUE(memory.Recall(request("18", "p")));
  EXPECT_FALSE(memory.Recall(request("17", "p")));
}

TEST_F(RequestMemoryTest, AFileThatCannotBeWrittenIsLoggedOnceAndRAMStillRemembers) {
  // The directory does not exist, so each attempt to open the file fails until the test creates
  // it.
  const auto gone = dir / "gone" / "handled-42-0dd4-0205";
  RequestMemory memory(gone, clock);
  for (int i = 0; i < 3; ++i) handled(memory, request(std::to_string(i), "p", false), "OK");
  EXPECT_EQ(memory.Recall(request("2", "p")), "OK");
  auto lines = log.messages();
  // Three failed writes, one message: a failure that goes on is not logged again.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Failed to keep handled requests: open " + gone.string())) << lines[0];

  std::filesystem::create_directory(dir / "gone");
  handled(memory, request("3", "p", false), "OK");
  EXPECT_EQ(log.messages().back(), "Handled requests are kept in " + gone.string() + " again");
  RequestMemory next(gone, clock);
  // Appending just the fourth request would give 1; the three that were only in RAM have to be
  // written with it.
  EXPECT_EQ(next.size(), 4u) << "the whole memory was written when writing worked again";
}

}  // namespace
}  // namespace ombrix::bus
