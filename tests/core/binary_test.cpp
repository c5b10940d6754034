// The service binary run as a child process: exit statuses, usage, and where its log goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

constexpr const char* kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
constexpr const char* kMissingKey = "Failed to load environment variable: required key OMBRIX_CONNECTION_STRING missing value\n";

void clearOmbrixEnvironment() {
  for (auto key : {"OMBRIX_CONNECTION_STRING", "OMBRIX_OMBRIX_ID", "OMBRIX_IDENTIFIER", "OMBRIX_ACTIVATION_CODE",
                   "OMBRIX_PERIPHERALS", "OMBRIX_TOKEN", "OMBRIX_CORE_API_URL"})
    ::unsetenv(key);
}

struct Outcome {
  int status = -1;
  std::string out, err;
  std::vector<std::string> records;  // what reached the system log
};

// Runs the binary in a private mount namespace whose /dev is empty but for, when `withLogger`,
// a system-log socket at /dev/log that this test reads.
Outcome runWithPrivateDev(const std::vector<std::string>& args, const testing::TempDir& dir, bool withLogger) {
  pid_t helper = ::fork();
  if (helper == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0)
      _exit(77);
    int logFd = -1;
    if (withLogger) {
      logFd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, "/dev/log");
      if (::bind(logFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(78);
    }
    pid_t child = ::fork();
    if (child == 0) {
      int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (::chdir((dir / "work").c_str()) != 0) _exit(126);
      std::vector<char*> argv{const_cast<char*>(OMBRIX_BINARY)};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    int st = 0;
    ::waitpid(child, &st, 0);
    int records = ::open((dir / "records").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char buf[8192];
    ssize_t n;
    while (logFd >= 0 && (n = ::recv(logFd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      (void)!::write(records, buf, static_cast<size_t>(n));
      (void)!::write(records, "\0", 1);
    }
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 100);
  }
  int st = 0;
  ::waitpid(helper, &st, 0);
  Outcome o;
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  o.out = dir.read("out");
  o.err = dir.read("err");
  std::string all = dir.read("records");
  for (std::size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
    o.records.push_back(all.substr(start, end - start));
  return o;
}

class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    clearOmbrixEnvironment();
    fs::create_directory(dir / "work");
  }
  testing::TempDir dir;
};

TEST_F(Binary, LogDestinations) {
  struct Case {
    bool logger, verbose;
  };
  for (Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(fmt::format("logger={} verbose={}", c.logger, c.verbose));
    auto o = runWithPrivateDev(c.verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{}, dir, c.logger);
    if (o.status == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(o.status, 1);
    const std::string line = std::string(kStamp) + kMissingKey;
    if (!c.logger) {  // standard error, with or without -v
      EXPECT_THAT(o.err, MatchesRegex(line));
      EXPECT_EQ(o.out, "");
    } else if (c.verbose) {  // standard output instead of the system log
      EXPECT_THAT(o.out, MatchesRegex(line));
      EXPECT_EQ(o.err, "");
      EXPECT_TRUE(o.records.empty());
    } else {  // the system log only
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, "");
      ASSERT_EQ(o.records.size(), 1u);
      EXPECT_THAT(o.records[0], MatchesRegex("<5>[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} ombrix\\[[0-9]+\\]: " +
                                             line));
    }
  }
}

TEST_F(Binary, ExitStatusesOfTheCommandLine) {
  const std::tuple<std::vector<std::string>, int, const char*> cases[] = {
      {{"-h"}, 0, "Usage of "},
      {{"--help"}, 0, "Usage of "},
      {{"-x"}, 2, "flag provided but not defined: -x\nUsage of "},
      {{"-v=maybe"}, 2, "invalid boolean value \"maybe\" for -v: parse error\nUsage of "},
  };
  for (const auto& [args, status, err] : cases) {
    std::vector<std::string> argv{OMBRIX_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::Child child({argv, dir / "work", {}, dir / "run"});
    EXPECT_EQ(child.wait(std::chrono::seconds(10)), status) << args[0];
    EXPECT_TRUE(child.err().starts_with(err)) << child.err();
    EXPECT_EQ(child.out(), "");
    EXPECT_FALSE(fs::exists(dir / "work" / "ombrix.conf")) << "nothing happens before the switches are read";
  }
}

TEST_F(Binary, FirstStartCreatesTheConfigurationFile) {
  dir.write("work/.env", "OMBRIX_CORE_API_URL=http://127.0.0.1:9/api\n");
  testing::Child child({{OMBRIX_BINARY, "-v"}, dir / "work", {{"PATH", "/nonexistent"}}, dir / "run"});
  auto conf = dir / "work" / "ombrix.conf";
  for (int i = 0; i < 500 && !fs::exists(conf); ++i) ::usleep(10000);
  ASSERT_TRUE(fs::exists(conf));
  ::usleep(100000);
  EXPECT_EQ(dir.read("work/ombrix.conf"),
            "OMBRIX_IDENTIFIER=\nOMBRIX_ACTIVATION_CODE=\nOMBRIX_OMBRIX_ID=0\n"
            "OMBRIX_CONNECTION_STRING=\nOMBRIX_PERIPHERALS=\nOMBRIX_TOKEN=\n");
  EXPECT_EQ(fs::status(conf).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(child.wait(std::chrono::milliseconds(200))) << "the service keeps running";
}

TEST_F(Binary, AConfigurationFileThatCannotBeCreatedEndsStartUp) {
  // A working directory removed under the process cannot hold the file.
  fs::create_directory(dir / "gone");
  const std::string gone = (dir / "gone").string();
  testing::Child child({{"/bin/sh", "-c", "cd " + gone + " && rmdir " + gone + " && exec " OMBRIX_BINARY " -v"},
                        {}, {}, dir / "run"});
  EXPECT_EQ(child.wait(std::chrono::seconds(10)), 1);
  EXPECT_THAT(child.out() + child.err(), MatchesRegex(std::string(kStamp) + "open [^\n]*ombrix.conf: No such file or directory\n" +
                                        kStamp + "Failed to create config file: open [^\n]*\n"));
}

}  // namespace
}  // namespace ombrix
