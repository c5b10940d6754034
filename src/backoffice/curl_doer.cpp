/*
 * Performs each HTTP exchange on its own libcurl easy handle, so calls share only the settings. Do
 * copies the request's headers into a libcurl list, sets the limits, certificate checks, body and
 * callbacks, then blocks in curl_easy_perform. During that call onHeader and onBody fill a
 * Transfer on Do's stack, which becomes the returned response. A failed transfer becomes an error
 * text through transportError, but one that onBody stopped at the size limit still counts as an
 * answer.
 */
#include "backoffice/curl_doer.hpp"

#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/log.hpp"

namespace ombrix::backoffice {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// call_once lets doers constructed at the same time on several threads wait for one global setup
// instead of racing through it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  HttpResponse response;
  std::size_t maxBody = 0;
  bool bodyTooLarge = false;
};

// Returning anything but n makes libcurl end the transfer with CURLE_WRITE_ERROR. With maxBody 10
// and 8 bytes held, room is 3: a chunk of 2 fits and completes 10 bytes, while a chunk of 5 adds
// 3, leaves 11 and stops. Since room is at least 1 until then, an empty chunk never counts as too
// large.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string& body = t->response.Body;
  // Keep one byte past the limit so the decoder sees the answer was too large, then stop reading.
  size_t room = t->maxBody + 1 - body.size();
  if (n >= room) {
    body.append(data, room);
    t->bodyTooLarge = true;
    return 0;
  }
  body.append(data, n);
  return n;
}

// libcurl passes one header line per call, not null-terminated and with its line ending, hence the
// explicit length and the trimming.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->response.Header = Headers();  // a new response (after 100 Continue) starts afresh
    return n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon; returning n skips it without aborting the
  // transfer.
  if (colon == std::string_view::npos) return n;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
      s.remove_suffix(1);
    }
    return s;
  };
  t->response.Header.Add(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  return n;
}

Error transportError(const HttpRequest& request, CURLcode code, const char* detail) {
  // libcurl may leave the error buffer empty, so the general text for the code stands in.
  std::string_view why = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  return Error(fmt::format("{} \"{}\": {}", request.Method, log::MaskedUrl(request.Url), why));
}

}  // namespace

CurlRequestDoer::CurlRequestDoer(TransportSettings settings) : settings_(std::move(settings)) { globalInit(); }

Result<HttpResponse> CurlRequestDoer::Do(const HttpRequest& request) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(fmt::format("{} \"{}\": cannot start a transfer", request.Method, log::MaskedUrl(request.Url)));
  CURL* h = easy.get();

  // libcurl would drop a header given with an empty value; "Name;" sends it empty.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      // Appending returns the list's head, usually the pointer already owned. Without the release
      // above, reset would free the list it is about to hold.
      headers.reset(next);
    }
    return next != nullptr;
  };
  bool ok = true;
  for (const auto& [name, value] : request.Header.fields()) {
    ok = ok && addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  ok = ok && addHeader("Expect:");
  if (!ok) return fail(fmt::format("{} \"{}\": out of memory", request.Method, log::MaskedUrl(request.Url)));

  Transfer transfer;
  transfer.maxBody = settings_.maxAnswerBytes;
  char errorText[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.Url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.totalTimeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.caFile.c_str());
  if (request.Method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    // Setting POSTFIELDS below makes libcurl send a POST; this replaces only the method name.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }
  // The explicit size lets the body contain zero bytes. libcurl does not copy POSTFIELDS, so
  // request must stay unchanged until the transfer ends.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);

  CURLcode code = curl_easy_perform(h);
  // A write error counts as success only when onBody caused it by reaching the limit.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.bodyTooLarge)) {
    return std::unexpected(transportError(request, code, errorText));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.StatusCode);
  return std::move(transfer.response);
}

std::shared_ptr<HttpRequestDoer> NewDefaultRequestDoer() { return std::make_shared<CurlRequestDoer>(); }

}  // namespace ombrix::backoffice
