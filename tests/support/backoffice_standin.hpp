#pragma once
// A stand-in for the back office: a real HTTP or HTTPS server on 127.0.0.1, on a port chosen free
// at start, that records every request and answers each path from a script.
//
//   BackofficeStandin office;
//   office.script("/ombrixes/42", {{400, R"({"error":"authorization_pending"})"},
//                                  {200, R"({"connectionString":"amqp://..."})"}});
//   ... code under test talks to office.url() ...
//   EXPECT_EQ(office.requests().at(0).body, R"({"deviceIdentifier":"dev-1"})");
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace httplib {
class Server;
}

namespace ombrix::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // the request target as sent: path and query, still escaped
  std::string path;    // the path, unescaped, without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the exact bytes received

  // The value of a header (name compared without case), or nothing. The server drops a value's
  // trailing blanks, as HTTP allows.
  std::optional<std::string> header(const std::string& name) const;
};

struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  // When non-zero, the body is this many bytes of "x", produced while sending and never held.
  std::size_t streamedBytes = 0;
  // Accept the request and never answer (until the stand-in stops).
  bool hang = false;

  static Answer hanging() {
    Answer a;
    a.hang = true;
    return a;
  }
  static Answer streamed(std::size_t bytes) {
    Answer a;
    a.streamedBytes = bytes;
    return a;
  }
};

// A CA and a server certificate for 127.0.0.1 signed by it, made with the openssl command.
struct TestCertificates {
  TempDir dir;
  std::filesystem::path caFile;    // the CA certificate, PEM: what a client must trust
  std::filesystem::path certFile;  // the server's certificate, PEM
  std::filesystem::path keyFile;   // the server's private key, PEM
};
std::unique_ptr<TestCertificates> makeTestCertificates();

class BackofficeStandin {
 public:
  using Responder = std::function<Answer(const RecordedRequest&)>;

  // Plain HTTP.
  BackofficeStandin();
  // HTTPS with the given certificate and key.
  BackofficeStandin(const std::filesystem::path& certFile, const std::filesystem::path& keyFile);
  ~BackofficeStandin();
  BackofficeStandin(const BackofficeStandin&) = delete;
  BackofficeStandin& operator=(const BackofficeStandin&) = delete;

  // "http://127.0.0.1:<port>" or "https://...", without a trailing "/".
  std::string url() const;
  int port() const { return port_; }

  // Requests for `path` get these answers in turn; the last one repeats. Replaces any earlier script.
  void script(const std::string& path, std::vector<Answer> answers);
  // Requests for `path` are answered by `responder` (called on the server's threads).
  void respond(const std::string& path, Responder responder);

  // Every request received so far, in arrival order. Paths without a script get 404.
  std::vector<RecordedRequest> requests() const;

 private:
  void start();
  Answer answerFor(const RecordedRequest& request);

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::map<std::string, std::vector<Answer>> scripts_;
  std::map<std::string, Responder> responders_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace ombrix::testing
