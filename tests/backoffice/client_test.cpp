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

Client clientFor(const std::string& server, std::vector<ClientOption> options = {}) {
  auto client = NewClient(server, options);
  EXPECT_TRUE(client.has_value());
  return *client;
}

const PostOmbrixesPeripheralsJSONRequestBody kPeripheral{"42-04b8-0202", "", "RECEIPT_PRINTER"};

// Every operation with ids that matter, and the path each must reach below the server's path.
void callAll(const Client& c) {
  auto ctx = Context::Background();
  for (const auto& r : {c.PostOmbrixes(ctx, {}), c.PostOmbrixesToken(ctx, 42, {"dev"}),
                        c.PostOmbrixesToken(ctx, 0, {"dev"}), c.PostOmbrixesToken(ctx, -7, {"dev"}),
                        c.PostOmbrixesPeripherals(ctx, 0, kPeripheral),
                        c.PostOmbrixesPeripherals(ctx, -2147483647 - 1, kPeripheral)}) {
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
  callAll(clientFor(office.url() + GetParam().suffix));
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
  auto direct = NewPostOmbrixesTokenRequest("http://h.example/core/api", 42, {"dev"});
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->Url, "http://h.example/core/ombrixes/42");
  EXPECT_EQ(direct->Method, "POST");
  EXPECT_EQ(direct->Header.Get("content-type"), "application/json");
  EXPECT_EQ(direct->Body, R"({"deviceIdentifier":"dev"})");

  auto withBody = NewPostOmbrixesPeripheralsRequestWithBody("https://h.example/", 5, "text/plain", "raw");
  ASSERT_TRUE(withBody.has_value());
  EXPECT_EQ(withBody->Url, "https://h.example/ombrixes/5/peripherals");
  EXPECT_EQ(withBody->Header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(withBody->Body, "raw");

  for (const char* bad : {"", "h.example/api", "http://h.example/a b/", "http://[::1/"}) {
    auto r = NewPostOmbrixesRequest(bad, {});
    EXPECT_FALSE(r.has_value()) << bad;
  }
}

TEST(Client, SendsHeadersAndExactBodies) {
  BackofficeStandin office;
  auto recorder = std::make_shared<RecordingDoer>(NewDefaultRequestDoer());
  Client plain = clientFor(office.url(), {WithHTTPClient(recorder)});
  Client bearer = clientFor(office.url(), {WithHTTPClient(recorder), WithRequestEditorFn(BearerAuthEditor("t0k en"))});
  Client emptyToken = clientFor(office.url(), {WithHTTPClient(recorder), WithRequestEditorFn(BearerAuthEditor(""))});
  auto ctx = Context::Background();
  ASSERT_TRUE(plain.PostOmbrixes(ctx, {}));
  ASSERT_TRUE(plain.PostOmbrixesToken(ctx, 42, {"dev-1"}));
  ASSERT_TRUE(bearer.PostOmbrixesPeripherals(ctx, 42, kPeripheral));
  ASSERT_TRUE(emptyToken.PostOmbrixesPeripherals(ctx, 42, {"42-0dd4-0205", std::nullopt, "unknown_type"}));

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
  // HTTP servers drop trailing blanks of a value, so the exact "Bearer " is checked where it is
  // handed to the transport, and its arrival at the server.
  EXPECT_EQ(recorder->sent[3].Header.Get("Authorization"), "Bearer ");
  EXPECT_TRUE(received[3].header("Authorization").has_value());
}

TEST(Client, AppliesClientEditorsThenCallEditorsAndStopsAtTheFirstError) {
  std::vector<std::string> order;
  auto editor = [&order](std::string name, bool ok = true) -> RequestEditorFn {
    return [&order, name, ok](const Context&, HttpRequest&) -> Status {
      order.push_back(name);
      if (!ok) return fail(name + " refused");
      return {};
    };
  };
  auto doer = std::make_shared<RecordingDoer>();
  Client c = clientFor("http://h.example", {WithHTTPClient(doer), WithRequestEditorFn(editor("client1")),
                                            WithRequestEditorFn(editor("client2"))});
  ASSERT_TRUE(c.PostOmbrixes(Context::Background(), {}, {editor("call1"), editor("call2")}));
  EXPECT_EQ(order, (std::vector<std::string>{"client1", "client2", "call1", "call2"}));
  EXPECT_EQ(doer->sent.size(), 1u);

  order.clear();
  auto refused = c.PostOmbrixesToken(Context::Background(), 1, {"dev"}, {editor("call1", false), editor("call2")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "call1 refused");
  EXPECT_EQ(order, (std::vector<std::string>{"client1", "client2", "call1"}));
  EXPECT_EQ(doer->sent.size(), 1u) << "a refused request must not be sent";

  // A later bearer editor replaces the earlier value instead of adding a second header.
  Client bearer = clientFor("http://h.example", {WithHTTPClient(doer), WithRequestEditorFn(BearerAuthEditor("old"))});
  ASSERT_TRUE(bearer.PostOmbrixesPeripherals(Context::Background(), 1, kPeripheral, {BearerAuthEditor("new")}));
  const auto& fields = doer->sent.back().Header.fields();
  EXPECT_EQ(std::ranges::count_if(fields, [](const auto& f) { return f.first == "Authorization"; }), 1);
  EXPECT_EQ(doer->sent.back().Header.Get("authorization"), "Bearer new");
}

TEST(Client, NewClientAppliesOptionsInOrderAndStopsAtAFailure) {
  auto c = clientFor("http://h.example/api");
  EXPECT_EQ(c.Server, "http://h.example/api/");
  EXPECT_NE(c.Doer, nullptr);
  EXPECT_EQ(clientFor("").Server, "/");

  int applied = 0;
  auto failing = NewClient("http://h.example", {[&](Client&) -> Status { ++applied; return fail("bad option"); },
                                               [&](Client&) -> Status { ++applied; return {}; }});
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().text(), "bad option");
  EXPECT_EQ(applied, 1);
}

TEST(Client, ReturnsEveryStatusUnexamined) {
  BackofficeStandin office;
  Client c = clientFor(office.url());
  for (int status : {200, 302, 400, 404, 500}) {
    std::string body = R"({"status":)" + std::to_string(status) + "}";
    office.script("/ombrixes", {Answer{.status = status, .body = body}});
    auto r = c.PostOmbrixes(Context::Background(), {});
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
  Client c = clientFor("http://127.0.0.1:" + std::to_string(closedPort()) + "/core",
                       {WithRequestEditorFn(BearerAuthEditor("s3cret"))});
  auto r = c.PostOmbrixesPeripherals(Context::Background(), 3, kPeripheral);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("/core/ombrixes/3/peripherals"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos) << r.error().text();
}

// A back-office URL may carry a user and password; no error text shows them.
TEST(Transport, UserInfoNeverReachesAnError) {
  auto unreachable = clientFor("http://user:s3cret@127.0.0.1:" + std::to_string(closedPort()) + "/core")
                         .PostOmbrixes(Context::Background(), {});
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_NE(unreachable.error().text().find("\"http://***@127.0.0.1:"), std::string::npos) << unreachable.error().text();
  for (const char* bad : {"http://user:s3cret@h.example/a b/", "http://user:s3cret@[::1/"}) {
    auto r = NewPostOmbrixesRequest(bad, {});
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
  Client c = clientFor(office.url(), {WithHTTPClient(doer)});
  auto r = c.PostOmbrixes(Context::Background(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();
}

TEST(Transport, AHugeAnswerIsCutAtTheLimitAndFailsToDecode) {
  BackofficeStandin office;
  office.script("/ombrixes/1", {Answer::streamed(100u * 1024 * 1024)});
  auto r = clientFor(office.url()).PostOmbrixesToken(Context::Background(), 1, {"dev"});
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
  auto ok = clientFor(office.url(), {WithHTTPClient(trusting)}).PostOmbrixes(Context::Background(), {});
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->Body, R"({"ombrixId":5})");

  // The default doer trusts only the system's certificates.
  auto refused = clientFor(office.url()).PostOmbrixes(Context::Background(), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("certificate"), std::string::npos) << refused.error().text();
  EXPECT_EQ(office.requests().size(), 1u) << "nothing may be sent to an unverified peer";

  // A trusted certificate for another name is refused too.
  std::string byName = office.url();
  byName.replace(byName.find("127.0.0.1"), 9, "localhost");
  auto wrongName = clientFor(byName, {WithHTTPClient(trusting)}).PostOmbrixes(Context::Background(), {});
  ASSERT_FALSE(wrongName.has_value());
  EXPECT_NE(wrongName.error().text().find("localhost"), std::string::npos) << wrongName.error().text();
  EXPECT_EQ(office.requests().size(), 1u);
}

}  // namespace
}  // namespace ombrix::backoffice
