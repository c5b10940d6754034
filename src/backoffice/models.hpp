#pragma once
// The back office's wire models: request bodies, answer records and the enumerated text types.
// Bodies are written compactly with their keys in declaration order; answers are read leniently
// (unknown keys ignored, absent or null keys leave a field empty) but strictly typed.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace ombrix::backoffice {

// Enumerated texts travel as plain text and are never validated here.
using OmbrixPeripheralTypeENUM = std::string;
using OmbrixPeripheralErrorENUM = std::string;
using OmbrixPeripheralStatusENUM = std::string;

namespace peripheral_type {
inline constexpr std::string_view CashDrawer = "CASH_DRAWER";
inline constexpr std::string_view ReceiptPrinter = "RECEIPT_PRINTER";
inline constexpr std::string_view RegularPrinter = "REGULAR_PRINTER";
inline constexpr std::string_view BarcodePrinter = "BARCODE_PRINTER";
}  // namespace peripheral_type

namespace peripheral_error {
inline constexpr std::string_view Paperjam = "PAPERJAM";
inline constexpr std::string_view BongOutOfPaper = "BONG_OUT_OF_PAPER";
inline constexpr std::string_view A4OutOfPaper = "A4_OUT_OF_PAPER";
inline constexpr std::string_view NoReplyFromDevice = "NO_REPLY_FROM_DEVICE";
}  // namespace peripheral_error

namespace peripheral_status {
inline constexpr std::string_view Available = "AVAILABLE";
inline constexpr std::string_view Unavailable = "UNAVAILABLE";
inline constexpr std::string_view Error = "ERROR";
inline constexpr std::string_view Disabled = "DISABLED";
}  // namespace peripheral_status

// Auto-registration sends a free-form object; the device always sends "{}".
using PostOmbrixesJSONRequestBody = std::map<std::string, nlohmann::json>;

struct PostOmbrixesTokenJSONRequestBody {
  std::string DeviceIdentifier;  // "deviceIdentifier"
};

struct PostOmbrixesPeripheralsJSONRequestBody {
  std::string Identifier;               // "identifier"
  std::optional<std::string> Name;      // "name": no value leaves the key out, "" is sent as ""
  OmbrixPeripheralTypeENUM Type;        // "type"
};

struct OmbrixAutoRegisterResponse {
  std::string ActivationCode;    // "activationCode"
  std::string DeviceIdentifier;  // "deviceIdentifier"
  std::int32_t OmbrixId = 0;     // "ombrixId"

  bool operator==(const OmbrixAutoRegisterResponse&) const = default;
};

struct OmbrixTokenResponse {
  std::string ConnectionString;  // "connectionString"
  std::int32_t OmbrixId = 0;     // "ombrixId"
  std::string OmbrixToken;       // "ombrixToken"

  bool operator==(const OmbrixTokenResponse&) const = default;
};

struct OmbrixPeripheralResponse {
  std::optional<OmbrixPeripheralErrorENUM> Error;  // "error"
  std::int32_t OmbrixPeripheralId = 0;             // "ombrixPeripheralId"
  std::string Identifier;                          // "identifier"
  std::string Name;                                // "name"
  OmbrixPeripheralStatusENUM Status;               // "status"
  OmbrixPeripheralTypeENUM Type;                   // "type"

  bool operator==(const OmbrixPeripheralResponse&) const = default;
};

// Compact JSON. Text that is not valid UTF-8 is sent with U+FFFD in place of the bad bytes, so
// encoding never fails.
std::string Encode(const PostOmbrixesJSONRequestBody& body);
std::string Encode(const PostOmbrixesTokenJSONRequestBody& body);
std::string Encode(const PostOmbrixesPeripheralsJSONRequestBody& body);

// An answer body larger than this is refused rather than read.
inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

// Reads an answer body into its record. Errors: a body that is empty, larger than
// kMaxAnswerBytes, not JSON or not a JSON object, a value of the wrong JSON type, and a number
// that is not an integer in the signed 32-bit range.
Result<OmbrixAutoRegisterResponse> DecodeOmbrixAutoRegisterResponse(std::string_view body);
Result<OmbrixTokenResponse> DecodeOmbrixTokenResponse(std::string_view body);
Result<OmbrixPeripheralResponse> DecodeOmbrixPeripheralResponse(std::string_view body);

}  // namespace ombrix::backoffice
