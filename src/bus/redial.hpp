#pragma once
// When a lost connection is dialled again. A broker restart drops all of its connections at the
// same moment; with the same pause everywhere every box would come back in the same millisecond,
// more at once than the broker's listen backlog holds, and those dropped wait in TCP's SYN
// back-off (1, 3, 7 s) while the broker idles. So each pause is drawn anew, uniformly over the
// whole window [0, delay], from a seed of the connection's own: the attempts of a fleet arrive
// spread over the window, and no box ever waits longer than `delay` after the loss or after its
// last failed attempt (the link thread, amqp.hpp, dials when the pause drawn at the loss or at the
// end of the failed attempt has passed). There is no back-off and no limit on attempts.
#include <chrono>
#include <cstdint>


namespace ombrix::bus::detail {

class RedialPauses {
 public:
  RedialPauses(std::chrono::milliseconds delay, std::uint64_t seed) : delay_(delay), state_(seed) {}
  // A seed for a new connection, from the system's random source: two connections draw other pauses.
  static std::uint64_t freshSeed();
  // The next pause, in [0, delay].
  std::chrono::milliseconds next();

 private:
  std::chrono::milliseconds delay_;
  std::uint64_t state_;
};

}  // namespace ombrix::bus::detail
