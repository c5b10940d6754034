#pragma once
// The HTTP exchange as the back-office client sees it: a request, its response, and the doer that
// turns one into the other. The default doer is libcurl (curl_doer.hpp).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace ombrix::backoffice {

// Header fields in the order they were added; names compare without regard to case.
class Headers {
 public:
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name with one field.
  void Set(std::string name, std::string value);
  std::optional<std::string> Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string Method;
  std::string Url;
  Headers Header;
  std::string Body;  // sent with its length
};

struct HttpResponse {
  long StatusCode = 0;
  Headers Header;
  // Complete, or cut one byte past kMaxAnswerBytes when the answer was larger: decoding refuses it.
  std::string Body;
};

class HttpRequestDoer {
 public:
  virtual ~HttpRequestDoer() = default;
  // Sends the request; only a transport failure (name resolution, connection, TLS, a broken or
  // timed-out transfer) is an error, never an HTTP status.
  virtual Result<HttpResponse> Do(const HttpRequest& request) = 0;
};

}  // namespace ombrix::backoffice
