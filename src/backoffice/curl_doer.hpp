#pragma once
// The default request doer, on libcurl: plain HTTP or HTTPS as the URL says, certificates
// verified against the system's trusted certificates, bounded in time and in answer size.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "backoffice/http.hpp"
#include "backoffice/models.hpp"

namespace ombrix::backoffice {

struct TransportSettings {
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds totalTimeout{30'000};  // the whole exchange, connecting included
  // Trust this PEM file instead of the system's certificates (tests with their own CA).
  std::string caFile;
  // Reading stops one byte past this; the answer then fails to decode.
  std::size_t maxAnswerBytes = kMaxAnswerBytes;
};

class CurlRequestDoer final : public HttpRequestDoer {
 public:
  explicit CurlRequestDoer(TransportSettings settings = {});
  Result<HttpResponse> Do(const HttpRequest& request) override;

 private:
  TransportSettings settings_;
};

std::shared_ptr<HttpRequestDoer> NewDefaultRequestDoer();

}  // namespace ombrix::backoffice
