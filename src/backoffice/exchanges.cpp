#include "backoffice/exchanges.hpp"

#include "backoffice/client.hpp"
#include "platform/exit.hpp"
#include "platform/log.hpp"

namespace ombrix::backoffice {
namespace {

// The device's token answer, or the process ends: polling and token fetching cannot go on
// without the back office.
OmbrixTokenResponse fetchTokenAnswerOrExit(const config::Config& config) {
  auto client = NewClient(config.CoreApiUrl);
  auto response = client->PostOmbrixesToken(Context::Background(), config.OmbrixId,
                                            PostOmbrixesTokenJSONRequestBody{config.Identifier});
  if (!response) {
    log::Println(response.error());
    platform::exitProcess(1);
  }
  auto answer = DecodeOmbrixTokenResponse(response->Body);
  if (!answer) {
    log::Println(answer.error());
    platform::exitProcess(1);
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

Result<std::string> PollingConnectionString(config::Config config) {
  OmbrixTokenResponse answer = fetchTokenAnswerOrExit(config);
  if (!answer.ConnectionString.empty()) return std::move(answer.ConnectionString);
  log::Println(kNoConnectionString);
  return fail(kNoConnectionString);
}

std::string OmbrixToken(config::Config config) { return fetchTokenAnswerOrExit(config).OmbrixToken; }

}  // namespace ombrix::backoffice
