#include "backoffice/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backoffice/curl_doer.hpp"
#include "support/backoffice_standin.hpp"

namespace ombrix::backoffice {
namespace {

using testing::Answer;
using testing::BackofficeStandin;

// Keeps every request handed to the transport, then sends it with `next` (or answers 200 "{}").
class RecordingDoer : public HttpRequestDoer {
 public:
  explicit RecordingDoer(std::shared_ptr<HttpRequestDoer> next = nullptr) : next_(std::move(next)) {}
  Result<HttpResponse> Do(const HttpRequest& request) override {
    sent.push_back(request);
    if (next_) return next_->Do(request);
    return HttpResponse{.StatusCode = 200, .Header = {}, .Body = "{}"};
  }
  std::vector<HttpRequest> sent;

 private:
  std::shared_ptr<HttpRequestDoer> next_;
};

const PostOmbrixesPeripheralsJSONRequestBody kPeripheral{"42-04b8-0202", "", "RECEIPT_PRINTER"};

// Every operation with ids that matter, and the path each must reach below the server's path.
void callAll(const Client& c) {
  for (const auto& r : {c.PostOmbrixes({}), c.PostOmbrixesToken(42, {"dev"}), c.PostOmbrixesToken(0, {"dev"}),
                        c.PostOmbrixesToken(-7, {"dev"}), c.PostOmbrixesPeripherals(0, kPeripheral, "t"),
                        c.PostOmbrixesPeripherals(-2147483647 - 1, kPeripheral, "t")}) {
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
}
const std::vector<std::string> kOperationPaths = {
    "ombrixes", "ombrixes/42", "ombrixes/0", "ombrixes/-7", "ombrixes/0/peripherals",
    "ombrixes/-2147483648/peripherals"};

struct ServerCase {
  std::string suffix;  // after "http://127.0.0.1:<port>"
  std::string below;   // the path the operation paths go under
  friend void PrintTo(const ServerCase& c, std::ostream* os) { *os << '"' << c.suffix << '"'; }
};

class Resolution : public ::testing::TestWithParam<ServerCase> {};

TEST_P(Resolution, OperationPathsGoBelowTheWholeServerPath) {
  BackofficeStandin office;
  callAll(Client(office.url() + GetParam().suffix));
  auto requests = office.requests();
  ASSERT_EQ(requests.size(), kOperationPaths.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].target, GetParam().below + kOperationPaths[i]);
    EXPECT_EQ(requests[i].method, "POST");
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, Resolution,
                         ::testing::Values(ServerCase{"", "/"}, ServerCase{"/", "/"},
                                           ServerCase{"/core/api", "/core/api/"},
                                           ServerCase{"/core/api/", "/core/api/"},
                                           ServerCase{"/core/api/?debug=1#top", "/core/api/"},
                                           ServerCase{"/a%20b/", "/a%20b/"}),
                         [](const ::testing::TestParamInfo<ServerCase>& c) {
                           std::string name = "path" + c.param.suffix;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name + "_" + std::to_string(c.index);
                         });

TEST(RequestBuilders, ResolveAsUrlsDoWithoutAddingASlash) {
  auto direct = NewPostRequest("http://h.example/core/api", "/ombrixes/42", R"({"deviceIdentifier":"dev"})");
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->Url, "http://h.example/core/ombrixes/42");
  EXPECT_EQ(direct->Method, "POST");
  EXPECT_EQ(direct->Header.Get("content-type"), "application/json");
  EXPECT_EQ(direct->Body, R"({"deviceIdentifier":"dev"})");

  auto below = NewPostRequest("https://h.example/", "/ombrixes/5/peripherals", "raw");
  ASSERT_TRUE(below.has_value());
  EXPECT_EQ(below->Url, "https://h.example/ombrixes/5/peripherals");
  EXPECT_EQ(below->Body, "raw");

  for (const char* bad : {"", "h.example/api", "http://h.example/a b/", "http://[::1/"}) {
    auto r = NewPostRequest(bad, "/ombrixes", "{}");
    EXPECT_FALSE(r.has_value()) << bad;
  }
}

TEST(Client, SendsHeadersAndExactBodies) {
  BackofficeStandin office;
  auto recorder = std::make_shared<RecordingDoer>(NewDefaultRequestDoer());
  Client c(office.url(), recorder);
  ASSERT_TRUE(c.PostOmbrixes({}));
  ASSERT_TRUE(c.PostOmbrixesToken(42, {"dev-1"}));
  ASSERT_TRUE(c.PostOmbrixesPeripherals(42, kPeripheral, "t0k en"));
  ASSERT_TRUE(c.PostOmbrixesPeripherals(42, {"42-0dd4-0205", std::nullopt, "unknown_type"}, ""));

  const std::vector<std::string> bodies = {
      "{}", R"({"deviceIdentifier":"dev-1"})",
      R"({"identifier":"42-04b8-0202","name":"","type":"RECEIPT_PRINTER"})",
      R"({"identifier":"42-0dd4-0205","type":"unknown_type"})"};
  auto received = office.requests();
  ASSERT_EQ(received.size(), bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(received[i].body, bodies[i]);
    EXPECT_EQ(received[i].header("Content-Type"), "application/json");
    EXPECT_EQ(received[i].header("Content-Length"), std::to_string(bodies[i].size()));
  }
  EXPECT_FALSE(received[0].header("Authorization").has_value());
  EXPECT_FALSE(received[1].header("Authorization").has_value());
  EXPECT_EQ(received[2].header("Authorization"), "Bearer t0k en");
  const auto& fields = recorder->sent[2].Header.fields();
  EXPECT_EQ(std::ranges::count_if(fields, [](const auto& f) { return f.first == "Authorization"; }), 1);
  // HTTP servers drop trailing blanks of a value, so the exact "Bearer " is checked where it is
  // handed to the transport, and its arrival at the server.
  EXPECT_EQ(recorder->sent[3].Header.Get("Authorization"), "Bearer ");
  EXPECT_TRUE(received[3].header("Authorization").has_value());
}

TEST(Client, TheServerEndsWithASlash) {
  EXPECT_EQ(Client("http://h.example/api").server(), "http://h.example/api/");
  EXPECT_EQ(Client("http://h.example/api/").server(), "http://h.example/api/");
  EXPECT_EQ(Client("").server(), "/");
}

TEST(Client, ReturnsEveryStatusUnexamined) {
  BackofficeStandin office;
  Client c(office.url());
  for (int status : {200, 302, 400, 404, 500}) {
    std::string body = R"({"status":)" + std::to_string(status) + "}";
    office.script("/ombrixes", {Answer{.status = status, .body = body}});
    auto r = c.PostOmbrixes({});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->StatusCode, status);
    EXPECT_EQ(r->Body, body);
    EXPECT_EQ(r->Header.Get("content-type"), "application/json");
  }
}

// A port on 127.0.0.1 that nothing listens on: bound and closed again.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(Transport, UnreachableBackOfficeIsAnErrorThatKeepsTheTokenOut) {
  Client c("http://127.0.0.1:" + std::to_string(closedPort()) + "/core");
  auto r = c.PostOmbrixesPeripherals(3, kPeripheral, "s3cret");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("/core/ombrixes/3/peripherals"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos) << r.error().text();
}

// A back-office URL may carry a user and password; no error text shows them.
TEST(Transport, UserInfoNeverReachesAnError) {
  auto unreachable = Client("http://user:s3cret@127.0.0.1:" + std::to_string(closedPort()) + "/core").PostOmbrixes({});
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_NE(unreachable.error().text().find("\"http://***@127.0.0.1:"), std::string::npos) << unreachable.error().text();
  for (const char* bad : {"http://user:s3cret@h.example/a b/", "http://user:s3cret@[::1/"}) {
    auto r = NewPostRequest(bad, "/ombrixes", "{}");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find("***@"), std::string::npos) << r.error().text();
  }
}

TEST(Transport, ABackOfficeThatNeverAnswersTimesOut) {
  BackofficeStandin office;
  office.script("/ombrixes", {Answer::hanging()});
  TransportSettings quick;
  quick.connectTimeout = quick.totalTimeout = std::chrono::milliseconds(500);
  auto doer = std::make_shared<CurlRequestDoer>(quick);
  Client c(office.url(), doer);
  auto r = c.PostOmbrixes({});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();
}

TEST(Transport, AHugeAnswerIsCutAtTheLimitAndFailsToDecode) {
  BackofficeStandin office;
  office.script("/ombrixes/1", {Answer::streamed(100u * 1024 * 1024)});
  auto r = Client(office.url()).PostOmbrixesToken(1, {"dev"});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Body.size(), kMaxAnswerBytes + 1);
  auto decoded = DecodeOmbrixTokenResponse(r->Body);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().text(), "decoding answer: body larger than 1048576 bytes");
}

TEST(Transport, HttpsIsVerified) {
  auto certs = testing::makeTestCertificates();
  BackofficeStandin office(certs->certFile, certs->keyFile);
  office.script("/ombrixes", {Answer{.body = R"({"ombrixId":5})"}});

  TransportSettings testCa;
  testCa.caFile = certs->caFile.string();
  auto trusting = std::make_shared<CurlRequestDoer>(testCa);
  auto ok = Client(office.url(), trusting).PostOmbrixes({});
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->Body, R"({"ombrixId":5})");

  // The default doer trusts only the system's certificates.
  auto refused = Client(office.url()).PostOmbrixes({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("certificate"), std::string::npos) << refused.error().text();
  EXPECT_EQ(office.requests().size(), 1u) << "nothing may be sent to an unverified peer";

  // A trusted certificate for another name is refused too.
  std::string byName = office.url();
  byName.replace(byName.find("127.0.0.1"), 9, "localhost");
  auto wrongName = Client(byName, trusting).PostOmbrixes({});
  ASSERT_FALSE(wrongName.has_value());
  EXPECT_NE(wrongName.error().text().find("localhost"), std::string::npos) << wrongName.error().text();
  EXPECT_EQ(office.requests().size(), 1u);
}

}  // namespace
}  // namespace ombrix::backoffice
