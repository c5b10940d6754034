#pragma once
// The back office's REST client: builds the request for an operation, lets editors change it
// (authentication) and sends it through a pluggable request doer. It interprets nothing: the
// caller gets the HTTP response whatever its status, and judges the body itself.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backoffice/http.hpp"
#include "backoffice/models.hpp"
#include "platform/error.hpp"

namespace ombrix::backoffice {

class Client;

// May add or replace headers; an error keeps the request from being sent.
using RequestEditorFn = std::function<Status(const Context&, HttpRequest&)>;
// Applied to a new client by NewClient.
using ClientOption = std::function<Status(Client&)>;

class Client {
 public:
  std::string Server;                           // base URL, always ending with "/"
  std::shared_ptr<HttpRequestDoer> Doer;        // sends the requests
  std::vector<RequestEditorFn> RequestEditors;  // applied to every request, in order

  // POST /ombrixes: auto-registration.
  Result<HttpResponse> PostOmbrixes(const Context& ctx, const PostOmbrixesJSONRequestBody& body,
                                    const std::vector<RequestEditorFn>& reqEditors = {}) const;
  // POST /ombrixes/{ombrixId}: the device's token and connection string.
  Result<HttpResponse> PostOmbrixesToken(const Context& ctx, std::int32_t ombrixId,
                                         const PostOmbrixesTokenJSONRequestBody& body,
                                         const std::vector<RequestEditorFn>& reqEditors = {}) const;
  // POST /ombrixes/{ombrixId}/peripherals: registers a peripheral; needs a bearer token.
  Result<HttpResponse> PostOmbrixesPeripherals(const Context& ctx, std::int32_t ombrixId,
                                               const PostOmbrixesPeripheralsJSONRequestBody& body,
                                               const std::vector<RequestEditorFn>& reqEditors = {}) const;

 private:
  Result<HttpResponse> send(const Context& ctx, Result<HttpRequest> request,
                            const std::vector<RequestEditorFn>& reqEditors) const;
  Status applyEditors(const Context& ctx, HttpRequest& request,
                      const std::vector<RequestEditorFn>& reqEditors) const;
};

// Applies the options in order (the first error ends construction), makes Server end with "/",
// and gives the client the default doer unless an option set one.
Result<Client> NewClient(std::string server, const std::vector<ClientOption>& options = {});

// Appends `fn` to the client's RequestEditors.
ClientOption WithRequestEditorFn(RequestEditorFn fn);
// Sends the client's requests through `doer` instead of the default one.
ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer);

// Sets "Authorization" to "Bearer " followed by the token unchanged, replacing any earlier value.
RequestEditorFn BearerAuthEditor(std::string token);

// Request builders. The operation path is resolved relative to `server` as a URL would be: its
// whole path is kept only when it ends with "/" (NewClient makes sure of that), and its query and
// fragment are dropped.
Result<HttpRequest> NewPostOmbrixesRequest(std::string_view server, const PostOmbrixesJSONRequestBody& body);
Result<HttpRequest> NewPostOmbrixesRequestWithBody(std::string_view server, std::string_view contentType,
                                                   std::string body);
Result<HttpRequest> NewPostOmbrixesTokenRequest(std::string_view server, std::int32_t ombrixId,
                                                const PostOmbrixesTokenJSONRequestBody& body);
Result<HttpRequest> NewPostOmbrixesTokenRequestWithBody(std::string_view server, std::int32_t ombrixId,
                                                        std::string_view contentType, std::string body);
Result<HttpRequest> NewPostOmbrixesPeripheralsRequest(std::string_view server, std::int32_t ombrixId,
                                                      const PostOmbrixesPeripheralsJSONRequestBody& body);
Result<HttpRequest> NewPostOmbrixesPeripheralsRequestWithBody(std::string_view server, std::int32_t ombrixId,
                                                              std::string_view contentType, std::string body);

}  // namespace ombrix::backoffice
