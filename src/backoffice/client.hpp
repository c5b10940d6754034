#pragma once
// The back office's REST client: its three POST requests, each sent through a request doer (the
// default is libcurl, curl_doer.hpp). It interprets nothing: the caller gets the HTTP response
// whatever its status, and judges the body itself.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backoffice/http.hpp"
#include "backoffice/models.hpp"
#include "platform/error.hpp"

namespace ombrix::backoffice {

class Client {
 public:
  // `server` is the base URL: the operation paths go below its whole path.
  explicit Client(std::string server, std::shared_ptr<HttpRequestDoer> doer = nullptr);

  // POST /ombrixes: auto-registration.
  Result<HttpResponse> PostOmbrixes(const PostOmbrixesJSONRequestBody& body) const;
  // POST /ombrixes/{ombrixId}: the device's token and connection string.
  Result<HttpResponse> PostOmbrixesToken(std::int32_t ombrixId, const PostOmbrixesTokenJSONRequestBody& body) const;
  // POST /ombrixes/{ombrixId}/peripherals: registers a peripheral, with "Authorization: Bearer "
  // and the token unchanged (empty included).
  Result<HttpResponse> PostOmbrixesPeripherals(std::int32_t ombrixId, const PostOmbrixesPeripheralsJSONRequestBody& body,
                                               const std::string& token) const;

  // The base URL, ending with "/".
  const std::string& server() const { return server_; }

 private:
  Result<HttpResponse> post(const std::string& path, std::string body, const std::string* token) const;

  std::string server_;
  std::shared_ptr<HttpRequestDoer> doer_;
};

// A JSON POST of `body` to `operationPath` resolved against `server` as a URL would be: the
// server's whole path is kept only when it ends with "/" (the client makes sure of that), and its
// query and fragment are dropped.
Result<HttpRequest> NewPostRequest(std::string_view server, const std::string& operationPath, std::string body);

}  // namespace ombrix::backoffice
