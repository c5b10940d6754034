// The pauses of the redial.
#include <algorithm>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "bus/redial.hpp"

namespace ombrix::bus::detail {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The pauses a connection draws: each within [0, delay], spread over the whole window. When the
// link dials with them is tested against a real broker (network_loss_test.cpp).
TEST(Redial, EveryPauseIsAtMostTheDelayAndThePausesSpanTheWindow) {
  RedialPauses drawn(5000ms, 7);  // a fixed seed: the same draws every run
  std::vector<milliseconds> pauses;
  for (int i = 0; i < 400; ++i) pauses.push_back(drawn.next());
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
}

}  // namespace
}  // namespace ombrix::bus::detail
