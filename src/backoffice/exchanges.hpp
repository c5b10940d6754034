#pragma once
// The device's own exchanges with the back office. Each builds a fresh client for the
// configuration's CoreApiUrl, makes one attempt and decodes the answer whatever its HTTP status;
// retrying, and whether a failure ends anything, is the caller's affair.
#include <optional>
#include <string>

#include "backoffice/models.hpp"
#include "config/config.hpp"
#include "platform/error.hpp"

namespace ombrix::backoffice {

inline constexpr const char* kNoConnectionString = "no connection string found, continuing polling";

// Auto-registration: a new device obtains its identifier, id and activation code. Failures are
// logged and returned; the fields are not checked here.
Result<OmbrixAutoRegisterResponse> RegisterOmbrix(const config::Config& config);

// One poll for the broker connection string. An answer without one logs kNoConnectionString and
// gives none; a transport or decoding failure is logged and returned.
Result<std::optional<std::string>> PollingConnectionString(const config::Config& config);

// The bearer token of the answer, empty included. A failure is logged and returned.
Result<std::string> OmbrixToken(const config::Config& config);

// What the back office is told of a peripheral.
struct PeripheralRegistration {
  std::string identifier;  // its queue, "<id>-<vendor>-<product>"
  std::string name;
  std::string typeIndicator;  // "cash_drawer", "receipt_printer", ...
};

// Registers a peripheral under the configuration's device id, with its token as the bearer:
// the answer or the failure, neither logged.
Result<OmbrixPeripheralResponse> RegisterPeripheral(const config::Config& config,
                                                    const PeripheralRegistration& peripheral);

// The back office's type name for a type indicator; any other text gives "unknown_type".
OmbrixPeripheralTypeENUM getPeripheralType(const std::string& typeIndicator);

}  // namespace ombrix::backoffice
