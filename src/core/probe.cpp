#include "core/probe.hpp"

#include <cstdlib>

namespace ombrix::core {

std::string probeHost() {
  if (const char* host = std::getenv("OMBRIX_PROBE_HOST"); host != nullptr && *host != '\0') return host;
  return OMBRIX_DEFAULT_PROBE_HOST;
}

bool CanPhoneHome(platform::ProcessRunner& runner) {
  auto result = runner.run("ping", {probeHost(), "-c 1", "-w 3"});
  return result && result->out.find("1 packets transmitted, 1 received") != std::string::npos;
}

}  // namespace ombrix::core
