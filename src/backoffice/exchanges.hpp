#pragma once
// The device's own exchanges with the back office. Each builds a fresh client for the
// configuration's CoreApiUrl, makes one attempt and decodes the answer whatever its HTTP status;
// retrying is the caller's affair.
#include <optional>
#include <string>

#include "backoffice/models.hpp"
#include "config/config.hpp"
#include "platform/error.hpp"

namespace ombrix::backoffice {

inline constexpr const char* kNoConnectionString = "no connection string found, continuing polling";

// Auto-registration: a new device obtains its identifier, id and activation code. Failures are
// logged and returned; the fields are not checked here.
Result<OmbrixAutoRegisterResponse> RegisterOmbrix(config::Config config);

// One poll for the broker connection string. An answer without one logs kNoConnectionString and
// gives none; a transport or decoding failure is logged and ends the process with status 1.
OrExit<std::optional<std::string>> PollingConnectionString(config::Config config);

// The bearer token of the answer, empty included. Every failure is logged and ends the process
// with status 1.
OrExit<std::string> OmbrixToken(config::Config config);

}  // namespace ombrix::backoffice
