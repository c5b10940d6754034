// The redial's timing, on a clock whose time passes only when something sleeps on it.
#include <algorithm>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "bus/redial.hpp"
#include "platform/clock.hpp"

namespace ombrix::bus::detail {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

class SteppedClock final : public platform::Clock {
 public:
  std::chrono::system_clock::time_point now() override { return now_; }
  void sleepFor(milliseconds d) override { now_ += d; }
  void sleepUnlessWoken(milliseconds d, platform::Wakeup& wakeup) override {
    if (!wakeup.woken()) now_ += d;
  }
  void pass(milliseconds d) { now_ += d; }

 private:
  std::chrono::system_clock::time_point now_{};
};

// When each attempt began and ended, for attempts that fail with the given durations (a refused
// connect, a connect that times out, a handshake the broker drops) and then one that succeeds.
struct Run {
  std::vector<std::chrono::system_clock::time_point> began, ended;
};

Run redialWith(RedialPauses pauses, const std::vector<milliseconds>& failing, SteppedClock& clock) {
  platform::Wakeup stop;
  Run run;
  std::size_t calls = 0;
  const bool done = redial(clock, stop, pauses, [&] {
    run.began.push_back(clock.now());
    const bool last = calls == failing.size();
    if (!last) clock.pass(failing[calls]);
    run.ended.push_back(clock.now());
    ++calls;
    return last;
  });
  EXPECT_TRUE(done);
  EXPECT_EQ(calls, failing.size() + 1);
  return run;
}

TEST(Redial, EveryAttemptComesAtMostTheDelayAfterTheLossOrTheFailedAttemptBeforeAndThePausesSpanTheWindow) {
  std::vector<milliseconds> failing;
  for (int i = 0; i < 400; ++i) failing.push_back(std::vector<milliseconds>{0ms, 1ms, 30000ms, 10000ms, 1000ms}[i % 5]);
  SteppedClock clock;
  const auto loss = clock.now();
  auto run = redialWith(RedialPauses(5000ms, RedialPauses::freshSeed()), failing, clock);

  std::vector<milliseconds> pauses;
  for (std::size_t i = 0; i < run.began.size(); ++i) {
    const auto from = i == 0 ? loss : run.ended[i - 1];
    pauses.push_back(std::chrono::duration_cast<milliseconds>(run.began[i] - from));
  }
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    EXPECT_GE(pauses[i], 0ms) << i;
    EXPECT_LE(pauses[i], 5000ms) << i;
  }
  // Drawn over the whole window, not one pause for everyone nor only its upper half.
  EXPECT_LT(*std::min_element(pauses.begin(), pauses.end()), 500ms);
  EXPECT_GT(*std::max_element(pauses.begin(), pauses.end()), 4500ms);
  long long below = std::count_if(pauses.begin(), pauses.end(), [](milliseconds p) { return p < 2500ms; });
  EXPECT_GT(below, 140);
  EXPECT_LT(below, 260);
}

TEST(Redial, TwoConnectionsDrawDifferentPausesAndOneSeedAlwaysTheSame) {
  auto draw = [](std::uint64_t seed) {
    RedialPauses pauses(5000ms, seed);
    std::vector<milliseconds> out;
    for (int i = 0; i < 8; ++i) out.push_back(pauses.next());
    return out;
  };
  const auto first = RedialPauses::freshSeed(), second = RedialPauses::freshSeed();
  EXPECT_NE(draw(first), draw(second));
  EXPECT_EQ(draw(first), draw(first));
  // Even neighbouring seeds part at once.
  EXPECT_NE(draw(0)[0], draw(1)[0]);

  // Lost at the same moment, two connections make their first attempts at different times.
  SteppedClock a, b;
  auto runA = redialWith(RedialPauses(5000ms, first), {0ms}, a);
  auto runB = redialWith(RedialPauses(5000ms, second), {0ms}, b);
  EXPECT_NE(runA.began, runB.began);
}

TEST(Redial, AStopEndsThePauseWithoutAFurtherAttempt) {
  SteppedClock clock;
  platform::Wakeup stop;
  RedialPauses pauses(5000ms, 7);
  int attempts = 0;
  bool done = redial(clock, stop, pauses, [&] {
    if (++attempts == 3) stop.wake();
    return false;
  });
  EXPECT_FALSE(done);
  EXPECT_EQ(attempts, 3);
}

}  // namespace
}  // namespace ombrix::bus::detail
