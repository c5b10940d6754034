/*
 * Runs the device's registration and token exchanges, each as a single request followed by
 * decoding. PollingConnectionString and OmbrixToken both go through fetchTokenAnswer and take one
 * field each from the same kind of answer. Their failures travel up as the exitWith(1) value,
 * whereas RegisterOmbrix hands the error itself to its caller.
 */
#include "backoffice/exchanges.hpp"

#include "backoffice/client.hpp"
#include "platform/log.hpp"

namespace ombrix::backoffice {
namespace {

// The device's token answer, or the end of the process (logged): polling and token fetching
// cannot go on without the back office.
OrExit<OmbrixTokenResponse> fetchTokenAnswer(const config::Config& config) {
  auto client = NewClient(config.CoreApiUrl);
  auto response = client->PostOmbrixesToken(Context::Background(), config.OmbrixId,
                                            PostOmbrixesTokenJSONRequestBody{config.Identifier});
  if (!response) {
    log::Println(response.error());
    return exitWith(1);
  }
  // The status code is not consulted, so an error answer with the body {} decodes to a record with
  // empty fields and id 0.
  auto answer = DecodeOmbrixTokenResponse(response->Body);
  if (!answer) {
    log::Println(answer.error());
    return exitWith(1);
  }
  return std::move(*answer);
}

}  // namespace

Result<OmbrixAutoRegisterResponse> RegisterOmbrix(config::Config config) {
  auto client = NewClient(config.CoreApiUrl);
  auto response = client->PostOmbrixes(Context::Background(), PostOmbrixesJSONRequestBody{});
  if (!response) {
    log::Println(response.error());
    return std::unexpected(response.error());
  }
  auto answer = DecodeOmbrixAutoRegisterResponse(response->Body);
  if (!answer) {
    log::Println(answer.error());
    return std::unexpected(answer.error());
  }
  return answer;
}

OrExit<std::optional<std::string>> PollingConnectionString(config::Config config) {
  auto answer = fetchTokenAnswer(config);
  if (!answer) return std::unexpected(answer.error());
  // An absent, null or empty connectionString all arrive here as empty text, and all mean that
  // polling continues.
  if (!answer->ConnectionString.empty()) return std::move(answer->ConnectionString);
  log::Println(kNoConnectionString);
  return std::nullopt;
}

OrExit<std::string> OmbrixToken(config::Config config) {
  auto answer = fetchTokenAnswer(config);
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->OmbrixToken);
}

}  // namespace ombrix::backoffice
