#pragma once
// One request/reply round trip with a served queue, as a back office or a technician makes it.
#include <chrono>
#include <string>

#include "platform/error.hpp"

namespace ombrix::tools {

// Publishes `body` to `queue` with a fresh exclusive reply queue and correlation id, and waits
// at most `timeout` for the reply's body. The request goes with `mandatory` and publisher
// confirms: when the broker returns it (no queue took it: the queue is missing, or its node is
// down) it fails with "the queue Q is not available at the broker: <reason>", and when the broker
// does not confirm it, with "the broker did not confirm the request: ..."; then no box has it.
// Fails with "timed out" when no reply came in time.
Result<std::string> request(const std::string& url, const std::string& queue, const std::string& body,
                            std::chrono::milliseconds timeout);

}  // namespace ombrix::tools
