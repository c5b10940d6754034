#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/path_scripts.hpp"

namespace ombrix::platform {
namespace {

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

}  // namespace
}  // namespace ombrix::platform
