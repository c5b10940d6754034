#include "bus/redial.hpp"

#include <atomic>
#include <random>

namespace ombrix::bus::detail {

std::uint64_t RedialPauses::freshSeed() {
  // The counter keeps two seeds of one process apart even where the random source repeats itself.
  static std::atomic<std::uint64_t> made{0};
  std::random_device source;
  std::uint64_t seed = (static_cast<std::uint64_t>(source()) << 32) ^ source();
  return seed ^ (++made * 0x9e3779b97f4a7c15ULL);
}

std::chrono::milliseconds RedialPauses::next() {
  // splitmix64: every seed, 0 too, gives a well-mixed sequence of its own.
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  const auto span = static_cast<std::uint64_t>(delay_.count()) + 1;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(z % span));
}

}  // namespace ombrix::bus::detail
