#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "support/path_scripts.hpp"

extern char** environ;

namespace ombrix::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Whether `pid` has ended (gone, or a zombie not yet reaped by whoever adopted it), within a while.
bool gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    if (!stat || text.find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Process, PassesArgumentsVerbatimAndCapturesBothStreams) {
  testing::PathScripts scripts;
  scripts.add("echoargs", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo err >&2; exit 3\n");
  auto r = systemProcessRunner().run("echoargs", {"host", "-c 1", "$(touch x); *", ""});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "[host][-c 1][$(touch x); *][]");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exitStatus, 3);
  EXPECT_EQ(r->describe(), "exit status 3");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotStall) {
  testing::PathScripts scripts;
  scripts.add("chatty", "head -c 2000000 /dev/zero; head -c 1000000 /dev/zero >&2\n");
  auto r = systemProcessRunner().run("chatty", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 2000000u);
  EXPECT_EQ(r->err.size(), 1000000u);
  EXPECT_TRUE(r->succeeded());
}

TEST(Process, MissingProgramAndSignals) {
  auto missing = systemProcessRunner().run("ombrix-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "exec: \"ombrix-no-such-program\": executable file not found in $PATH");

  auto killed = systemProcessRunner().run("sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->succeeded());
  EXPECT_EQ(killed->signal, SIGTERM);
}


// A program past its deadline is killed with everything it started; one that has exited but left
// a child holding its output is not waited for beyond a short grace.
TEST(Process, DeadlineKillsTheWholeProcessGroup) {
  testing::PathScripts scripts;
  auto pidFile = scripts.dir() / "sleeper";
  scripts.add("hang", "sleep 1000 & echo $! > " + pidFile.string() + "\necho started\nwait\n");
  SystemProcessRunner runner(300ms, 100ms);
  auto started = std::chrono::steady_clock::now();
  auto r = runner.run("hang", {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(r->timedOut);
  EXPECT_FALSE(r->succeeded());
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_EQ(r->describe(), "timed out: killed");
  EXPECT_TRUE(gone(std::stoi(testing::readFile(pidFile))));
}

TEST(Process, AChildHoldingTheOutputIsKilledAfterTheProgramExits) {
  testing::PathScripts scripts;
  auto pidFile = scripts.dir() / "sleeper";
  scripts.add("forks", "sleep 1000 & echo $! > " + pidFile.string() + "\necho done\nexit 0\n");
  SystemProcessRunner runner(60s, 100ms);
  auto started = std::chrono::steady_clock::now();
  auto r = runner.run("forks", {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "waited for the child's output";
  EXPECT_FALSE(r->timedOut);
  EXPECT_TRUE(r->succeeded()) << r->describe();
  EXPECT_EQ(r->out, "done\n");
  EXPECT_TRUE(gone(std::stoi(testing::readFile(pidFile))));
}

TEST(Process, AProgramThatClosesItsOutputIsStillBounded) {
  testing::PathScripts scripts;
  scripts.add("quiet", "exec >&- 2>&-\nsleep 1000\n");
  SystemProcessRunner runner(300ms, 100ms);
  auto r = runner.run("quiet", {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timedOut);
}

// Children never see OMBRIX_ variables (the broker password, the bearer token); everything else
// passes, and SIGPIPE is back to its default even when this process ignores it.
TEST(Process, ChildEnvironmentAndSignals) {
  ::setenv("OMBRIX_TOKEN", "s3cret", 1);
  ::setenv("OMBRIX_CONNECTION_STRING", "amqp://u:p@h", 1);
  ::setenv("PRINTER", "0dd4-0205", 1);
  ::setenv("LC_ALL", "C.UTF-8", 1);
  ::setenv("NOT_OMBRIX_X", "kept", 1);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  auto r = systemProcessRunner().run("sh", {"-c", "env; grep SigIgn /proc/self/status"});
  ::signal(SIGPIPE, oldPipe);
  for (const char* name : {"OMBRIX_TOKEN", "OMBRIX_CONNECTION_STRING", "PRINTER", "LC_ALL", "NOT_OMBRIX_X"})
    ::unsetenv(name);
  ASSERT_TRUE(r);
  const std::string env = "\n" + r->out;
  EXPECT_THAT(env, Not(HasSubstr("\nOMBRIX_")));
  EXPECT_THAT(env, Not(HasSubstr("s3cret")));
  EXPECT_THAT(env, HasSubstr("\nPATH="));
  EXPECT_THAT(env, HasSubstr("\nPRINTER=0dd4-0205\n"));
  EXPECT_THAT(env, HasSubstr("\nLC_ALL=C.UTF-8\n"));
  EXPECT_THAT(env, HasSubstr("\nNOT_OMBRIX_X=kept\n"));
  // SIGPIPE is signal 13: bit 0x1000 of the ignored set.
  auto ignored = env.substr(env.find("SigIgn:") + 7);
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x1000u, 0u) << ignored;
}

}  // namespace
}  // namespace ombrix::platform
