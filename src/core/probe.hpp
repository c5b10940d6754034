#pragma once
// The connectivity probe: one echo request to the operator's public host with the system's ping.
#include <string>

#include "config/config.hpp"
#include "platform/process.hpp"

namespace ombrix::core {

// The host pinged: the setting OMBRIX_PROBE_HOST when set (in .env, say), else the host fixed at
// build time. A setting that begins with "-" is refused (logged once) for the host fixed at build time.
std::string probeHost(const config::EnvLookup& settings = config::startingEnvironment());

// True exactly when ping reports the one echo request to `host` answered. Every call runs a new
// probe; nothing is logged.
bool CanPhoneHome(const std::string& host = probeHost(),
                  platform::ProcessRunner& runner = platform::systemProcessRunner());

}  // namespace ombrix::core
