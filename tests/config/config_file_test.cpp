#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/config.hpp"
#include "config/envfile.hpp"
#include "platform/log.hpp"
#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCreated =
    "OMBRIX_IDENTIFIER=\nOMBRIX_ACTIVATION_CODE=\nOMBRIX_OMBRIX_ID=0\n"
    "OMBRIX_CONNECTION_STRING=\nOMBRIX_PERIPHERALS=\nOMBRIX_TOKEN=\n";

class ConfigFile : public ::testing::Test {
 protected:

  // Loads .env and ombrix.conf of `dir` and binds a fresh record, as the service does.
  Config reload() {
    Config c;
    auto bound = LoadConfig(c, dir.path());
    EXPECT_TRUE(bound) << bound.error().text();
    return c;
  }

  testing::TempDir dir;
  testing::CapturedLog captured;
};

// A record with the six fields ombrix.conf holds.
Config record(std::string identifier, std::string code, std::int32_t id, std::string connection,
              std::vector<std::string> peripherals, std::string token) {
  Config c;
  c.ConnectionString = std::move(connection);
  c.OmbrixId = id;
  c.Identifier = std::move(identifier);
  c.ActivationCode = std::move(code);
  c.Peripherals = std::move(peripherals);
  c.Token = std::move(token);
  return c;
}

fs::perms permsOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

TEST_F(ConfigFile, CreateWritesTheCreationLinesOwnerOnly) {
  ASSERT_TRUE(CreateConfig(dir.path()));
  EXPECT_EQ(dir.read(kConfigFile), kCreated);
  EXPECT_EQ(permsOf(dir / kConfigFile), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::directory_iterator(dir.path())->path().filename(), kConfigFile) << "no temporary file is left";

  dir.write(kEnvFile, "OMBRIX_CORE_API_URL=http://127.0.0.1:9/api\n");
  Config c = reload();
  EXPECT_EQ(c, (Config{"", 0, "", "", {}, "", "http://127.0.0.1:9/api"}));
}

TEST_F(ConfigFile, CreateLeavesAnExistingFileUntouched) {
  for (std::string content : {"", "OMBRIX_TOKEN=x\n# mine\n"}) {
    dir.write(kConfigFile, content, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(CreateConfig(dir.path()));
    EXPECT_EQ(dir.read(kConfigFile), content);
    EXPECT_EQ(permsOf(dir / kConfigFile), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
}

// Temporary files of a save cut short (by a power cut, a kill) go at the next start; other files
// that only look alike stay.
TEST_F(ConfigFile, StartRemovesTheTemporariesOfAnInterruptedSave) {
  ASSERT_TRUE(CreateConfig(dir.path()));
  dir.write("ombrix.conf.tmp-a1B2c3", "OMBRIX_TOKEN=half");
  dir.write("ombrix.conf.tmp-zzzzzz", "");
  for (const char* kept : {"ombrix.conf.tmp-short", "ombrix.conf.tmp-toolong1", "other.tmp-a1B2c3", ".env"})
    dir.write(kept, "x");
  fs::create_directory(dir / "ombrix.conf.tmp-dir123");
  fs::create_symlink(dir / ".env", dir / "ombrix.conf.tmp-link12");

  ASSERT_TRUE(CreateConfig(dir.path()));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".env", "ombrix.conf", "ombrix.conf.tmp-dir123", "ombrix.conf.tmp-link12",
                                            "ombrix.conf.tmp-short", "ombrix.conf.tmp-toolong1", "other.tmp-a1B2c3"}));
  EXPECT_EQ(captured.messages(), (std::vector<std::string>{"Removed ombrix.conf.tmp-a1B2c3, left by an interrupted save",
                                                           "Removed ombrix.conf.tmp-zzzzzz, left by an interrupted save"}));
  EXPECT_EQ(dir.read(kConfigFile), kCreated);
}

TEST_F(ConfigFile, CreateFailsInAMissingDirectoryAndLogsIt) {
  auto created = CreateConfig(dir / "missing");
  ASSERT_FALSE(created);
  ASSERT_EQ(captured.messages().size(), 1u);
  EXPECT_NE(captured.messages()[0].find(created.error().text()), std::string::npos);
}

TEST_F(ConfigFile, WriteReplacesTheWholeFile) {
  dir.write(kConfigFile, std::string(kCreated) + "OMBRIX_EXTRA=added by hand\n" + std::string(500, '#') + "\n");
  ASSERT_TRUE(WriteConfig(record("dev-1", "CODE", 42, "amqp://u:p@127.0.0.1/", {"0fe00100", "04b80202"}, "tok"), dir.path()));
  EXPECT_EQ(dir.read(kConfigFile),
            "OMBRIX_IDENTIFIER=dev-1\nOMBRIX_ACTIVATION_CODE=CODE\nOMBRIX_OMBRIX_ID=42\n"
            "OMBRIX_CONNECTION_STRING=amqp://u:p@127.0.0.1/\nOMBRIX_PERIPHERALS=0fe00100,04b80202\nOMBRIX_TOKEN=tok\n");
  EXPECT_EQ(permsOf(dir / kConfigFile), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(captured.messages().empty());
}

TEST_F(ConfigFile, WriteNeverCreatesTheFile) {
  auto written = WriteConfig(record("a", "b", 1, "", {}, ""), dir.path());
  ASSERT_FALSE(written);
  EXPECT_FALSE(fs::exists(dir / kConfigFile));
  ASSERT_EQ(captured.messages().size(), 1u);
  EXPECT_NE(captured.messages()[0].find(written.error().text()), std::string::npos);
}

TEST_F(ConfigFile, ALineBreakInAValueIsRefusedAndTheFileKept) {
  ASSERT_TRUE(CreateConfig(dir.path()));
  EXPECT_FALSE(WriteConfig(record("a", "b", 1, "amqp://x\nOMBRIX_TOKEN=stolen", {}, ""), dir.path()));
  EXPECT_EQ(dir.read(kConfigFile), kCreated);
}

// A line the reader refuses would stop every later start: the longest it takes is written and
// read back, one more byte is refused with the old file kept.
TEST_F(ConfigFile, ALineTheReaderCannotTakeIsRefusedAndTheFileKept) {
  dir.write(kEnvFile, "OMBRIX_CORE_API_URL=http://127.0.0.1:9/api\n");
  ASSERT_TRUE(CreateConfig(dir.path()));
  const std::size_t room = 64 * 1024 - std::string("OMBRIX_PERIPHERALS=").size();
  const std::string longest(room - 9, '1');
  ASSERT_TRUE(WriteConfig(record("a", "b", 1, "", {longest, "0fe00100"}, ""), dir.path()));
  EXPECT_EQ(reload().Peripherals, (std::vector<std::string>{longest, "0fe00100"}));
  const std::string saved = dir.read(kConfigFile);

  auto written = WriteConfig(record("a", "b", 1, "", {longest, "0fe001000"}, ""), dir.path());
  ASSERT_FALSE(written);
  EXPECT_EQ(dir.read(kConfigFile), saved);
  EXPECT_EQ(captured.messages().back(), written.error().text());
  EXPECT_NE(written.error().text().find("would not load"), std::string::npos) << written.error().text();
  EXPECT_EQ(reload().Peripherals, (std::vector<std::string>{longest, "0fe00100"}));
}

// What the back office issues is saved as issued and read back by the env-file rules.
TEST_F(ConfigFile, ValuesAfterASaveAndAReload) {
  dir.write(kEnvFile, "OMBRIX_CORE_API_URL=http://127.0.0.1:9/api\n");
  ASSERT_TRUE(CreateConfig(dir.path()));
  const std::pair<std::string, std::string> cases[] = {
      {"plain-123", "plain-123"},
      {"  padded  ", "padded"},
      {"\"quoted\"", "quoted"},
      {"'single'", "single"},
      {"cut # here", "cut"},
      {"cut#here", "cut"},
      {"it's # kept", "it's # kept"},
      {"pay $OMBRIX_IDENTIFIER", "pay id"},
      {"brace ${NOPE}!", "brace !"},
      {"lower $x stays", "lower $x stays"},
      {"amqps://user:p%40ss@broker.example:5671/vh", "amqps://user:p%40ss@broker.example:5671/vh"},
  };
  for (const auto& [issued, readBack] : cases) {
    ASSERT_TRUE(WriteConfig(record("id", "code", 7, issued, {"0fe00100"}, "tok"), dir.path()));
    Config c = reload();
    EXPECT_EQ(c.ConnectionString, readBack) << issued;
    EXPECT_EQ(c.OmbrixId, 7);
    EXPECT_EQ(c.Peripherals, std::vector<std::string>{"0fe00100"});
  }
}

TEST_F(ConfigFile, TheConfFileOverridesDotEnvAndTheEnvironment) {
  ::setenv("OMBRIX_TOKEN", "from-environment", 1);
  dir.write(kEnvFile, "OMBRIX_CORE_API_URL=http://127.0.0.1:9/api\nOMBRIX_TOKEN=from-dotenv\n");
  ASSERT_TRUE(CreateConfig(dir.path()));
  ASSERT_TRUE(WriteConfig(record("id", "code", 7, "", {}, "from-conf"), dir.path()));
  EXPECT_EQ(reload().Token, "from-conf");
}

// Runs `body` in a child with a private mount namespace; the child's exit status is the result.
int inPrivateMount(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    _exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(ConfigFile, AFailedSaveOnAFullDiskLeavesTheOldFileWhole) {
  auto small = dir / "small";
  fs::create_directory(small);
  int status = inPrivateMount([&]() -> int {
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
    if (!CreateConfig(small)) return 1;
    if (!WriteConfig(record("id", "code", 7, "amqp://old", {}, "tok"), small)) return 2;
    const std::string before = testing::readFile(small / kConfigFile);
    {
      // Fill the file system to the last block.
      std::ofstream filler(small / "filler", std::ios::binary);
      std::string block(4096, 'x');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
      }
    }
    if (WriteConfig(record("id", "code", 7, std::string(8192, 'n'), {}, "tok"), small)) return 3;
    if (testing::readFile(small / kConfigFile) != before) return 4;
    for (auto& entry : fs::directory_iterator(small))
      if (entry.path().filename() != kConfigFile && entry.path().filename() != "filler") return 5;
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
}

TEST(ConfigQueue, DeviceQueueName) {
  Config c;
  c.OmbrixId = 42;
  EXPECT_EQ(GetQueue(c), "42-main");
  c.OmbrixId = -3;
  EXPECT_EQ(GetQueue(c), "-3-main");
}

}  // namespace
}  // namespace ombrix::config
