#include "support/backoffice_standin.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include <httplib.h>

#include "platform/process.hpp"

namespace ombrix::testing {
namespace {

// HTTP header names do not depend on case. The casts matter because tolower is undefined for
// negative char values.
bool sameName(const std::string& a, const std::string& b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

void run(const std::string& program, const std::vector<std::string>& args) {
  auto out = platform::systemProcessRunner().run(program, args);
  if (!out) throw std::runtime_error(program + ": " + out.error().text());
  if (!out->succeeded()) throw std::runtime_error(program + ": " + out->describe() + "\n" + out->err);
}

// A hung request waits at most this long even if the stand-in is never stopped.
constexpr auto kLongestHang = std::chrono::seconds(120);

}  // namespace

// Returns the first match if a header is repeated; nullopt tells a missing header from an empty
// one.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return std::nullopt;
}

// The order of the steps matters: both keys are made from params.pem, and the CA has to exist
// before it can sign the server's request. Any openssl failure throws.
std::unique_ptr<TestCertificates> makeTestCertificates() {
  auto certs = std::make_unique<TestCertificates>();
  const auto& d = certs->dir;
  certs->caFile = d / "ca.pem";
  certs->certFile = d / "server.pem";
  certs->keyFile = d / "server.key";
  const std::string ec = "ec:" + (d / "params.pem").string();
  run("openssl", {"ecparam", "-name", "prime256v1", "-out", (d / "params.pem").string()});
  run("openssl", {"req", "-x509", "-newkey", ec, "-nodes", "-keyout", (d / "ca.key").string(), "-out",
                  certs->caFile.string(), "-days", "2", "-subj", "/CN=Ombrix test CA", "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
  run("openssl", {"req", "-newkey", ec, "-nodes", "-keyout", certs->keyFile.string(), "-out",
                  (d / "server.csr").string(), "-subj", "/CN=127.0.0.1"});
  // Clients that connect by address check the subjectAltName, not the CN. The extensions are given
  // at signing, through -extfile.
  d.write("server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  run("openssl", {"x509", "-req", "-in", (d / "server.csr").string(), "-CA", certs->caFile.string(), "-CAkey",
                  (d / "ca.key").string(), "-CAcreateserial", "-out", certs->certFile.string(), "-days", "2",
                  "-extfile", (d / "server.ext").string()});
  return certs;
}

BackofficeStandin::BackofficeStandin() : server_(std::make_unique<httplib::Server>()), scheme_("http") { start(); }

BackofficeStandin::BackofficeStandin(const std::filesystem::path& certFile, const std::filesystem::path& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())), scheme_("https") {
  // httplib does not throw on a bad certificate or key; it only reports the server as invalid.
  if (!server_->is_valid()) throw std::runtime_error("stand-in: cannot load the TLS certificate or key");
  start();
}

void BackofficeStandin::start() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded{req.method, req.target, req.path, {}, req.body};
    for (const auto& [name, value] : req.headers) recorded.headers.emplace_back(name, value);
    {
      // Released before answerFor(), which locks the same mutex.
      std::lock_guard lock(mutex_);
      requests_.push_back(recorded);
    }
    Answer answer = answerFor(recorded);
    if (answer.hang) {
      std::unique_lock lock(mutex_);
      // The wait gives up the mutex, so other requests go on. Checking the flag also covers a stop
      // that came before the wait began.
      stopping_.wait_for(lock, kLongestHang, [this] { return stopped_; });
      return;  // the connection is closed without an answer once the stand-in stops
    }
    res.status = answer.status;
    if (answer.streamedBytes > 0) {
      // httplib calls this until all bytes are sent, with `length` being what remains: 100,000
      // bytes go out as 65,536 and then 34,464.
      res.set_content_provider(answer.streamedBytes, answer.contentType,
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 static const std::string chunk(64 * 1024, 'x');
                                 (void)offset;
                                 return sink.write(chunk.data(), std::min(length, chunk.size()));
                               });
    } else {
      res.set_content(answer.body, answer.contentType);
    }
  };
  for (auto route : {&httplib::Server::Post, &httplib::Server::Get, &httplib::Server::Put,
                     &httplib::Server::Delete, &httplib::Server::Patch}) {
    (server_.get()->*route)(".*", handler);
  }
  // One request per connection, so no idle connection keeps a server thread busy.
  server_->set_keep_alive_max_count(1);
  // Binding before the thread starts makes the port known here and lets a failure throw from the
  // constructor.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("stand-in: cannot bind a port on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect on a running server.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Hung requests are woken first; otherwise the join could wait for them up to kLongestHang.
BackofficeStandin::~BackofficeStandin() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stopping_.notify_all();
  server_->stop();
  thread_.join();
}

std::string BackofficeStandin::url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

// Replaces whatever the path had before, a responder included, so a path has one source of answers
// at a time.
void BackofficeStandin::script(const std::string& path, std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  responders_.erase(path);
  scripts_[path] = std::move(answers);
}

void BackofficeStandin::respond(const std::string& path, Responder responder) {
  std::lock_guard lock(mutex_);
  scripts_.erase(path);
  responders_[path] = std::move(responder);
}

std::vector<RecordedRequest> BackofficeStandin::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Answers are used up in order, but the last one stays: after script(path, {a, b}) the first
// request gets a and all later ones b. An empty script counts as none.
Answer BackofficeStandin::answerFor(const RecordedRequest& request) {
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    if (auto it = scripts_.find(request.path); it != scripts_.end() && !it->second.empty()) {
      Answer answer = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      return answer;
    }
    if (auto it = responders_.find(request.path); it != responders_.end()) responder = it->second;
  }
  // Called without the lock, so a responder may itself call requests() or script(), and a slow one
  // does not hold up other requests.
  if (responder) return responder(request);
  return Answer{.status = 404, .body = "no answer scripted for " + request.path + "\n", .contentType = "text/plain"};
}

}  // namespace ombrix::testing
