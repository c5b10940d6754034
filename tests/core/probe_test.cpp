/*
 * Checks the connectivity probe without a network: shell scripts named ping stand in for the real
 * program, and the probe's answer is compared with what each script prints. The host comes from an
 * environment variable that the fixture sets before each test and clears after it. Environment and
 * PATH belong to the whole process, so a test that changes PATH puts it back itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/probe.hpp"
#include "support/captured_log.hpp"
#include "support/path_scripts.hpp"

namespace ombrix::core {
namespace {

constexpr const char* kAnswered =
    "PING h (127.0.0.1) 56(84) bytes of data.\n64 bytes from h: icmp_seq=1 ttl=64 time=0.05 ms\n\n"
    "--- h ping statistics ---\n1 packets transmitted, 1 received, 0% packet loss, time 0ms\n";

class Probe : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("OMBRIX_PROBE_HOST", "probe.test", 1); }
  void TearDown() override { ::unsetenv("OMBRIX_PROBE_HOST"); }
  testing::PathScripts scripts;
};

TEST_F(Probe, StartsPingWithExactlyTheThreeArguments) {
  auto log = scripts.dir() / "args";
  // Each argument is written with a closing bar, so the log shows where one ends: "-c 1" arrives
  // as a single argument, space included.
  scripts.add("ping", "for a in \"$@\"; do printf '%s|' \"$a\" >> " + log.string() + "; done\nprintf '" +
                          std::string(kAnswered) + "'\n");
  EXPECT_TRUE(CanPhoneHome());
  EXPECT_EQ(testing::readFile(log), "probe.test|-c 1|-w 3|");
}

TEST_F(Probe, AnythingButOneAnsweredRequestIsFalse) {
  const std::pair<std::string, bool> cases[] = {
      {"printf '1 packets transmitted, 1 received, 0% packet loss\\n'; exit 1", true},  // status not consulted
      {"printf '1 packets transmitted, 0 received, 100% packet loss\\n'; exit 1", false},
      {"printf '1 Pakete übertragen, 1 empfangen\\n'", false},
      {"exit 0", false},
      {"echo '1 packets transmitted, 1 received' >&2", false},  // only standard output counts
  };
  for (const auto& [body, expected] : cases) {
    scripts.add("ping", body + "\n");
    EXPECT_EQ(CanPhoneHome(), expected) << body;
  }
}

// A host that ping would read as an option is refused for the built-in one, with one log line.
TEST_F(Probe, AHostThatLooksLikeAnOptionIsRefused) {
  ::unsetenv("OMBRIX_PROBE_HOST");
  // Read while the variable is unset, so the test need not spell out the default.
  const std::string builtIn = probeHost();
  ::setenv("OMBRIX_PROBE_HOST", "-fc100000", 1);
  testing::CapturedLog log;
  EXPECT_EQ(probeHost(), builtIn);
  // The repeated call shows that the same refused value is not logged again.
  EXPECT_EQ(probeHost(), builtIn);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Ignoring OMBRIX_PROBE_HOST \"-fc100000\": a host never begins with \"-\""});
  ::setenv("OMBRIX_PROBE_HOST", "probe.test", 1);
  EXPECT_EQ(probeHost(), "probe.test");
}

TEST_F(Probe, NoPingOnThePathIsFalse) {
  const char* old = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("PATH", scripts.dir().c_str(), 1);  // holds no ping
  // EXPECT rather than ASSERT, so a failure still reaches the line restoring PATH.
  EXPECT_FALSE(CanPhoneHome());
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace ombrix::core
