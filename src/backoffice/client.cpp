/*
 * Turns back-office operations into POST requests and passes them to an exchangeable HTTP doer.
 * The free builder functions resolve the operation path against the server URL and fill in a
 * request, and can be used without a client. The Client methods call the JSON builders and give
 * the result to send, which attaches the context, runs the editors and calls the doer. Errors
 * travel back as values, and a failed step keeps the request from being sent. NewClient sets up
 * what send relies on: a server URL ending in a slash and a doer.
 */
#include "backoffice/client.hpp"

#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "backoffice/curl_doer.hpp"
#include "platform/log.hpp"

namespace ombrix::backoffice {
namespace {

constexpr std::string_view kJson = "application/json";

// Lets unique_ptr free the URL handle on every way out of resolve, early error returns included.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// RFC 3986 resolution of the operation path against the server URL, done by libcurl's URL parser.
Result<std::string> resolve(std::string_view server, const std::string& operationPath) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return fail("parse server URL: out of memory");
  // libcurl needs NUL-terminated text, which a string_view does not promise.
  std::string base(server);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK) {
    // The server URL enters error texts only through log::MaskedUrl, since a URL can carry
    // credentials.
    return fail(fmt::format("parse server URL \"{}\": {}", log::MaskedUrl(base), curl_url_strerror(rc)));
  }
  // A leading "/" would replace the server's path; "./" keeps it.
  std::string relative = operationPath.starts_with('/') ? "." + operationPath : operationPath;
  // Setting a relative URL on a handle that already holds one makes libcurl resolve it. With a
  // server path of /api/, "./ombrixes" gives /api/ombrixes; with /api and no final slash the last
  // segment would be replaced, giving /ombrixes.
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, relative.c_str(), 0); rc != CURLUE_OK) {
    return fail(
        fmt::format("resolve \"{}\" against \"{}\": {}", relative, log::MaskedUrl(base), curl_url_strerror(rc)));
  }
  char* text = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &text, 0); rc != CURLUE_OK) {
    return fail(
        fmt::format("resolve \"{}\" against \"{}\": {}", relative, log::MaskedUrl(base), curl_url_strerror(rc)));
  }
  // The text is allocated by libcurl, so it is copied and then released with curl_free rather than
  // free or delete.
  std::string resolved(text);
  curl_free(text);
  return resolved;
}

// Common end of all the builders. It leaves Ctx unset; send fills that in.
Result<HttpRequest> newPost(std::string_view server, const std::string& operationPath,
                            std::string_view contentType, std::string body) {
  auto url = resolve(server, operationPath);
  if (!url) return std::unexpected(url.error());
  HttpRequest request;
  request.Method = "POST";
  request.Url = std::move(*url);
  request.Body = std::move(body);
  request.Header.Add("Content-Type", std::string(contentType));
  return request;
}

// A path parameter in "simple" style: the decimal text, which needs no escaping.
std::string pathParam(std::int32_t ombrixId) { return fmt::format("{}", ombrixId); }

}  // namespace

// The body goes out as given, so contentType has to match it. Whoever calls a builder directly
// must also pass a server ending in a slash to keep its last path segment, as only NewClient adds
// one.
Result<HttpRequest> NewPostOmbrixesRequestWithBody(std::string_view server, std::string_view contentType,
                                                   std::string body) {
  return newPost(server, "/ombrixes", contentType, std::move(body));
}

Result<HttpRequest> NewPostOmbrixesRequest(std::string_view server, const PostOmbrixesJSONRequestBody& body) {
  return NewPostOmbrixesRequestWithBody(server, kJson, Encode(body));
}

Result<HttpRequest> NewPostOmbrixesTokenRequestWithBody(std::string_view server, std::int32_t ombrixId,
                                                        std::string_view contentType, std::string body) {
  // Id 42 gives "/ombrixes/42".
  return newPost(server, fmt::format("/ombrixes/{}", pathParam(ombrixId)), contentType, std::move(body));
}

Result<HttpRequest> NewPostOmbrixesTokenRequest(std::string_view server, std::int32_t ombrixId,
                                                const PostOmbrixesTokenJSONRequestBody& body) {
  return NewPostOmbrixesTokenRequestWithBody(server, ombrixId, kJson, Encode(body));
}

Result<HttpRequest> NewPostOmbrixesPeripheralsRequestWithBody(std::string_view server, std::int32_t ombrixId,
                                                              std::string_view contentType, std::string body) {
  // Id 42 gives "/ombrixes/42/peripherals".
  return newPost(server, fmt::format("/ombrixes/{}/peripherals", pathParam(ombrixId)), contentType,
                 std::move(body));
}

Result<HttpRequest> NewPostOmbrixesPeripheralsRequest(std::string_view server, std::int32_t ombrixId,
                                                      const PostOmbrixesPeripheralsJSONRequestBody& body) {
  return NewPostOmbrixesPeripheralsRequestWithBody(server, ombrixId, kJson, Encode(body));
}

// Like the two methods below, hands the builder's Result on unchecked: send deals with a build
// error.
Result<HttpResponse> Client::PostOmbrixes(const Context& ctx, const PostOmbrixesJSONRequestBody& body,
                                          const std::vector<RequestEditorFn>& reqEditors) const {
  return send(ctx, NewPostOmbrixesRequest(Server, body), reqEditors);
}

Result<HttpResponse> Client::PostOmbrixesToken(const Context& ctx, std::int32_t ombrixId,
                                               const PostOmbrixesTokenJSONRequestBody& body,
                                               const std::vector<RequestEditorFn>& reqEditors) const {
  return send(ctx, NewPostOmbrixesTokenRequest(Server, ombrixId, body), reqEditors);
}

Result<HttpResponse> Client::PostOmbrixesPeripherals(const Context& ctx, std::int32_t ombrixId,
                                                     const PostOmbrixesPeripheralsJSONRequestBody& body,
                                                     const std::vector<RequestEditorFn>& reqEditors) const {
  return send(ctx, NewPostOmbrixesPeripheralsRequest(Server, ombrixId, body), reqEditors);
}

// Takes the request by value, so the editors change this call's copy only. The context is set
// before they run, so they see the request with it in place. The doer's result is returned as it
// is, without a look at the HTTP status.
Result<HttpResponse> Client::send(const Context& ctx, Result<HttpRequest> request,
                                  const std::vector<RequestEditorFn>& reqEditors) const {
  if (!request) return std::unexpected(request.error());
  request->Ctx = ctx;
  if (Status s = applyEditors(ctx, *request, reqEditors); !s) return std::unexpected(s.error());
  return Doer->Do(*request);
}

// Client-wide editors run before those of the single call, so the latter see the earlier changes
// and have the last word. The first error stops the chain and leaves the remaining editors unrun.
Status Client::applyEditors(const Context& ctx, HttpRequest& request,
                            const std::vector<RequestEditorFn>& reqEditors) const {
  for (const auto& editor : RequestEditors) {
    if (Status s = editor(ctx, request); !s) return s;
  }
  for (const auto& editor : reqEditors) {
    if (Status s = editor(ctx, request); !s) return s;
  }
  return {};
}

// Options run in the order given, and the first failure discards the client.
Result<Client> NewClient(std::string server, const std::vector<ClientOption>& options) {
  Client client;
  client.Server = std::move(server);
  for (const auto& option : options) {
    if (Status s = option(client); !s) return std::unexpected(s.error());
  }
  // Done after the options, because an option gets the whole client and may replace Server.
  // resolve needs the slash to keep the last path segment.
  if (!client.Server.ends_with('/')) client.Server += '/';
  // The default is created only when no option supplied a doer; a null one passed to
  // WithHTTPClient ends up here as well.
  if (!client.Doer) client.Doer = NewDefaultRequestDoer();
  return client;
}

// Each use appends, so editors run in the order of their options. The function is copied into the
// client, not moved, so the same option can configure several clients.
ClientOption WithRequestEditorFn(RequestEditorFn fn) {
  return [fn = std::move(fn)](Client& client) -> Status {
    client.RequestEditors.push_back(fn);
    return {};
  };
}

// Replaces any doer set earlier, so the last such option wins. Clients built with the same option
// share one doer.
ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer) {
  return [doer = std::move(doer)](Client& client) -> Status {
    client.Doer = doer;
    return {};
  };
}

// The token is captured when the editor is made; a renewed token needs a new editor.
RequestEditorFn BearerAuthEditor(std::string token) {
  return [token = std::move(token)](const Context&, HttpRequest& request) -> Status {
    request.Header.Set("Authorization", "Bearer " + token);
    return {};
  };
}

}  // namespace ombrix::backoffice
