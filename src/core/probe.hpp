#pragma once
// The connectivity probe: one echo request to the operator's public host with the system's ping.
#include <string>

#include "platform/process.hpp"

namespace ombrix::core {

// The host pinged: OMBRIX_PROBE_HOST when set, else the host fixed at build time. A setting that
// begins with "-" is refused (logged once) for the host fixed at build time.
std::string probeHost();

// True exactly when ping reports the one echo request answered. Every call runs a new probe;
// nothing is logged.
bool CanPhoneHome(platform::ProcessRunner& runner = platform::systemProcessRunner());

}  // namespace ombrix::core
