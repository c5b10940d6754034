/*
 * Chooses the host to ping and judges the connection by the text of ping's summary, not by its
 * exit status.
 */
#include "core/probe.hpp"

#include <atomic>

#include "platform/log.hpp"

namespace ombrix::core {

std::string probeHost(const config::EnvLookup& settings) {
  const auto host = settings("OMBRIX_PROBE_HOST");
  if (!host || host->empty()) return OMBRIX_DEFAULT_PROBE_HOST;
  // ping would take it for an option.
  if (host->front() == '-') {
    // Shared by all calls, so once one value has been refused, a different bad value later goes
    // unlogged.
    static std::atomic_flag told;
    if (!told.test_and_set())
      log::Printf("Ignoring OMBRIX_PROBE_HOST \"{}\": a host never begins with \"-\"", log::Escaped(*host));
    return OMBRIX_DEFAULT_PROBE_HOST;
  }
  return *host;
}

bool CanPhoneHome(const std::string& host, platform::ProcessRunner& runner) {
  auto result = runner.run("ping", {host, "-c 1", "-w 3"});
  // A summary with "0 received" gives false, as does a run that returned no result.
  return result && result->out.find("1 packets transmitted, 1 received") != std::string::npos;
}

}  // namespace ombrix::core
