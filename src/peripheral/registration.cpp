/*
 * Announces a peripheral to the back office: builds a client from the configuration, posts the
 * queue name, name and type, and decodes the answer. A missing device identifier ends in an Exit
 * before any request is made.
 */
#include "peripheral/registration.hpp"

#include "platform/log.hpp"

namespace ombrix::peripheral {

Result<backoffice::Client> NewClient(const std::string& baseUrl, const std::string& token) {
  return backoffice::NewClient(baseUrl, {backoffice::WithRequestEditorFn(backoffice::BearerAuthEditor(token))});
}

// The match is exact and case-sensitive. SetDeviceHID and SetDeviceLP store two of these texts, so
// a change there must be made here as well.
backoffice::OmbrixPeripheralTypeENUM getPeripheralType(const std::string& typeIndicator) {
  namespace type = backoffice::peripheral_type;
  if (typeIndicator == "cash_drawer") return std::string(type::CashDrawer);
  if (typeIndicator == "barcode_printer") return std::string(type::BarcodePrinter);
  if (typeIndicator == "receipt_printer") return std::string(type::ReceiptPrinter);
  if (typeIndicator == "regular_printer") return std::string(type::RegularPrinter);
  return "unknown_type";
}

OrExit<Result<backoffice::OmbrixPeripheralResponse>> Peripheral::RegisterDevice(config::Config config) const {
  if (config.Identifier.empty()) {
    log::Println("No device identifier found.");
    return exitWith(1);
  }
  auto client = NewClient(config.CoreApiUrl, config.Token);
  backoffice::PostOmbrixesPeripheralsJSONRequestBody body{
      .Identifier = GetQueue(),
      .Name = Name,
      .Type = getPeripheralType(TypeIndicator),
  };
  // The device's id from the configuration, not the peripheral's copy of it.
  auto response = client->PostOmbrixesPeripherals(backoffice::Context::Background(), config.OmbrixId, body);
  // Wrapped in the inner Result, so a failed request reaches the caller as an ordinary error and
  // not as an Exit.
  if (!response) return Result<backoffice::OmbrixPeripheralResponse>(fail(response.error()));
  return backoffice::DecodeOmbrixPeripheralResponse(response->Body);
}

}  // namespace ombrix::peripheral
