/*
 * Turns a back-office operation into an HTTP POST and hands it to the request doer. The three
 * public operations differ only in path, encoded body and whether a bearer token goes along; they
 * all end in post(), which has NewPostRequest resolve the URL and fill in the request. A URL that
 * can't be parsed or resolved comes back as an error before the doer is called. The doer's result
 * is returned as it is, so the HTTP status is not looked at here.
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

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// RFC 3986 resolution of the operation path against the server URL, done by libcurl's URL parser.
Result<std::string> resolve(std::string_view server, const std::string& operationPath) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return fail("parse server URL: out of memory");
  std::string base(server);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK) {
    return fail(fmt::format("parse server URL \"{}\": {}", log::MaskedUrl(base), curl_url_strerror(rc)));
  }
  // A leading "/" would replace the server's path; "./" keeps it.
  std::string relative = operationPath.starts_with('/') ? "." + operationPath : operationPath;
  // Setting a relative URL on a handle that already holds one makes libcurl resolve it against the
  // first, so the base must be set before this.
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, relative.c_str(), 0); rc != CURLUE_OK) {
    return fail(
        fmt::format("resolve \"{}\" against \"{}\": {}", relative, log::MaskedUrl(base), curl_url_strerror(rc)));
  }
  char* text = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &text, 0); rc != CURLUE_OK) {
    return fail(
        fmt::format("resolve \"{}\" against \"{}\": {}", relative, log::MaskedUrl(base), curl_url_strerror(rc)));
  }
  // libcurl allocated the text: it is copied first, then released with curl_free.
  std::string resolved(text);
  curl_free(text);
  return resolved;
}

}  // namespace

Result<HttpRequest> NewPostRequest(std::string_view server, const std::string& operationPath, std::string body) {
  auto url = resolve(server, operationPath);
  if (!url) return std::unexpected(url.error());
  HttpRequest request;
  request.Method = "POST";
  request.Url = std::move(*url);
  request.Body = std::move(body);
  request.Header.Add("Content-Type", std::string(kJson));
  return request;
}

Client::Client(std::string server, std::shared_ptr<HttpRequestDoer> doer)
    : server_(std::move(server)), doer_(doer ? std::move(doer) : NewDefaultRequestDoer()) {
  if (!server_.ends_with('/')) server_ += '/';
}

Result<HttpResponse> Client::PostOmbrixes(const PostOmbrixesJSONRequestBody& body) const {
  return post("/ombrixes", Encode(body), nullptr);
}

Result<HttpResponse> Client::PostOmbrixesToken(std::int32_t ombrixId, const PostOmbrixesTokenJSONRequestBody& body) const {
  return post(fmt::format("/ombrixes/{}", ombrixId), Encode(body), nullptr);
}

Result<HttpResponse> Client::PostOmbrixesPeripherals(std::int32_t ombrixId,
                                                     const PostOmbrixesPeripheralsJSONRequestBody& body,
                                                     const std::string& token) const {
  return post(fmt::format("/ombrixes/{}/peripherals", ombrixId), Encode(body), &token);
}

Result<HttpResponse> Client::post(const std::string& path, std::string body, const std::string* token) const {
  auto request = NewPostRequest(server_, path, std::move(body));
  if (!request) return std::unexpected(request.error());
  // A null token means no Authorization header; an empty one still sends "Bearer " with nothing
  // after it.
  if (token) request->Header.Set("Authorization", "Bearer " + *token);
  return doer_->Do(*request);
}

}  // namespace ombrix::backoffice
