#pragma once
// Registering a peripheral with the back office (Peripheral::RegisterDevice) and its helpers.
#include <string>

#include "backoffice/client.hpp"
#include "backoffice/models.hpp"
#include "peripheral/peripheral.hpp"
#include "platform/error.hpp"

namespace ombrix::peripheral {

// A back-office client whose one client-wide editor sends `token` as a bearer token. It cannot
// fail; the result type is the client constructor's.
Result<backoffice::Client> NewClient(const std::string& baseUrl, const std::string& token);

// The back office's type name for a type indicator; any other text gives "unknown_type".
backoffice::OmbrixPeripheralTypeENUM getPeripheralType(const std::string& typeIndicator);

}  // namespace ombrix::peripheral
