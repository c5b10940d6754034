#pragma once
// One request/reply round trip with a served queue, as a back office or a technician makes it.
#include <chrono>
#include <string>

#include "platform/error.hpp"

namespace ombrix::tools {

// Publishes `body` to `queue` with a fresh exclusive reply queue and correlation id, and waits
// at most `timeout` for the reply's body. Fails with "timed out" when none came in time.
Result<std::string> request(const std::string& url, const std::string& queue, const std::string& body,
                            std::chrono::milliseconds timeout);

}  // namespace ombrix::tools
