/*
 * Carries out the device's back-office exchanges by chaining a temporary client's POST with the
 * decoder of its answer. Registration and the token request pass through logged(), which reports a
 * failure once, so their callers only hand the error on. Peripheral registration bypasses it and
 * leaves reporting to its caller.
 */
#include "backoffice/exchanges.hpp"

#include "backoffice/client.hpp"
#include "platform/log.hpp"

namespace ombrix::backoffice {
namespace {

// The decoded answer of one exchange; a failure of the request or of the decoding is logged.
template <typename Answer>
Result<Answer> logged(Result<HttpResponse> response, Result<Answer> (*decode)(std::string_view)) {
  // The decoder runs only when a response arrived; otherwise the transport error is carried over
  // into the answer's type, so both kinds of failure leave by the same path.
  auto answer = response ? decode(response->Body) : Result<Answer>(std::unexpected(response.error()));
  if (!answer) log::Println(answer.error());
  return answer;
}

// Polling and the token request both use this answer, and nothing is cached: each call sends a new
// POST.
Result<OmbrixTokenResponse> fetchTokenAnswer(const config::Config& config) {
  return logged(Client(config.CoreApiUrl).PostOmbrixesToken(config.OmbrixId, {config.Identifier}),
                DecodeOmbrixTokenResponse);
}

}  // namespace

Result<OmbrixAutoRegisterResponse> RegisterOmbrix(const config::Config& config) {
  return logged(Client(config.CoreApiUrl).PostOmbrixes({}), DecodeOmbrixAutoRegisterResponse);
}

Result<std::optional<std::string>> PollingConnectionString(const config::Config& config) {
  auto answer = fetchTokenAnswer(config);
  if (!answer) return std::unexpected(answer.error());
  // Three outcomes: an error, nothing yet, or a string that is never empty.
  if (!answer->ConnectionString.empty()) return std::move(answer->ConnectionString);
  log::Println(kNoConnectionString);
  return std::nullopt;
}

Result<std::string> OmbrixToken(const config::Config& config) {
  auto answer = fetchTokenAnswer(config);
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->OmbrixToken);
}

Result<OmbrixPeripheralResponse> RegisterPeripheral(const config::Config& config,
                                                    const PeripheralRegistration& peripheral) {
  PostOmbrixesPeripheralsJSONRequestBody body{
      .Identifier = peripheral.identifier,
      .Name = peripheral.name,
      .Type = getPeripheralType(peripheral.typeIndicator),
  };
  auto response = Client(config.CoreApiUrl).PostOmbrixesPeripherals(config.OmbrixId, body, config.Token);
  if (!response) return std::unexpected(response.error());
  return DecodeOmbrixPeripheralResponse(response->Body);
}

// The match is exact and case-sensitive: "Cash_Drawer" gives "unknown_type". That is not an error,
// so RegisterPeripheral still sends the request with that type.
OmbrixPeripheralTypeENUM getPeripheralType(const std::string& typeIndicator) {
  namespace type = peripheral_type;
  if (typeIndicator == "cash_drawer") return std::string(type::CashDrawer);
  if (typeIndicator == "barcode_printer") return std::string(type::BarcodePrinter);
  if (typeIndicator == "receipt_printer") return std::string(type::ReceiptPrinter);
  if (typeIndicator == "regular_printer") return std::string(type::RegularPrinter);
  return "unknown_type";
}

}  // namespace ombrix::backoffice
