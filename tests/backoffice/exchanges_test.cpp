#include "backoffice/exchanges.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/backoffice_standin.hpp"
#include "support/captured_log.hpp"

namespace ombrix::backoffice {
namespace {

using testing::Answer;
using testing::BackofficeStandin;
using testing::CapturedLog;

class Exchanges : public ::testing::Test {
 protected:
  void SetUp() override {
    config.CoreApiUrl = office.url() + "/core/api";
    config.OmbrixId = 42;
    config.Identifier = "dev-1";
    config.Token = "s3cret";
  }

  BackofficeStandin office;
  config::Config config;
};

TEST_F(Exchanges, RegisterOmbrixPostsAnEmptyObjectAndReturnsTheAnswerUnchecked) {
  office.script("/core/api/ombrixes",
                {Answer{.body = R"({"activationCode":"AB12","deviceIdentifier":"dev-9","ombrixId":7})"},
                 Answer{.status = 500, .body = R"({"deviceIdentifier":"dev-9"})"}});
  CapturedLog log;
  auto full = RegisterOmbrix(config);
  ASSERT_TRUE(full.has_value()) << full.error().text();
  EXPECT_EQ(*full, (OmbrixAutoRegisterResponse{"AB12", "dev-9", 7}));
  auto noCode = RegisterOmbrix(config);
  ASSERT_TRUE(noCode.has_value());
  EXPECT_EQ(*noCode, (OmbrixAutoRegisterResponse{"", "dev-9", 0}));
  EXPECT_TRUE(log.messages().empty());

  auto requests = office.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/core/api/ombrixes");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
}

TEST_F(Exchanges, RegisterOmbrixLogsAndReturnsFailures) {
  office.script("/core/api/ombrixes", {Answer{.status = 502, .body = "<html>Bad Gateway</html>", .contentType = "text/html"}});
  CapturedLog log;
  auto html = RegisterOmbrix(config);
  ASSERT_FALSE(html.has_value());
  EXPECT_EQ(log.messages(), std::vector<std::string>{html.error().text()});

  config.CoreApiUrl = "http://127.0.0.1:1";
  auto unreachable = RegisterOmbrix(config);
  ASSERT_FALSE(unreachable.has_value());
  ASSERT_EQ(log.messages().size(), 2u);
  EXPECT_EQ(log.messages()[1], unreachable.error().text());
}

TEST_F(Exchanges, PollingAsksWithTheDeviceIdentifierUntilAConnectionStringComes) {
  office.script("/core/api/ombrixes/42",
                {Answer{.status = 400, .body = R"({"error":"authorization_pending"})"},
                 Answer{.status = 200, .body = R"({"connectionString":"amqps://u:p@broker/v","ombrixId":42})"}});
  CapturedLog log;
  auto pending = PollingConnectionString(config);
  ASSERT_TRUE(pending.has_value()) << "not the end of the process";
  EXPECT_EQ(*pending, std::nullopt);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"no connection string found, continuing polling"});

  auto attached = PollingConnectionString(config);
  ASSERT_TRUE(attached.has_value());
  EXPECT_EQ(*attached, "amqps://u:p@broker/v");
  EXPECT_EQ(log.messages().size(), 1u);

  for (const auto& r : office.requests()) {
    EXPECT_EQ(r.target, "/core/api/ombrixes/42");
    EXPECT_EQ(r.body, R"({"deviceIdentifier":"dev-1"})");
    EXPECT_FALSE(r.header("Authorization").has_value());
  }
}

TEST_F(Exchanges, OmbrixTokenReturnsTheTokenEvenWhenEmpty) {
  office.script("/core/api/ombrixes/42",
                {Answer{.body = R"({"connectionString":"amqp://h","ombrixId":42})"},
                 Answer{.body = R"({"connectionString":"amqp://h","ombrixId":42})"},
                 Answer{.body = R"({"connectionString":"amqp://h","ombrixId":42,"ombrixToken":"t0k"})"}});
  EXPECT_EQ(PollingConnectionString(config).value(), "amqp://h");
  EXPECT_EQ(OmbrixToken(config).value(), "");
  EXPECT_EQ(OmbrixToken(config).value(), "t0k");
}

// A failure of polling or of the token request is logged and returned (the service ends on it);
// the line must not hold the token.
TEST_F(Exchanges, PollingAndTokenFailOnABadAnswerOrNoBackOffice) {
  struct Case {
    std::string name;
    std::optional<Answer> answer;  // none: nothing listens
    std::string logged;            // the start of the one line logged
  };
  const Case cases[] = {
      {"not JSON", Answer{.status = 404, .body = "404 page not found", .contentType = "text/plain"},
       "decoding answer: not JSON"},
      {"cut token", Answer{.body = R"({"ombrixToken":"s3cret-value)"}, "decoding answer: not JSON (at byte "},
      {"unreachable", std::nullopt, "POST \"http://127.0.0.1:1/core/api/ombrixes/42\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config.CoreApiUrl = c.answer ? office.url() + "/core/api" : "http://127.0.0.1:1/core/api";
    if (c.answer) office.script("/core/api/ombrixes/42", {*c.answer, *c.answer});
    CapturedLog log;
    auto polled = PollingConnectionString(config);
    ASSERT_FALSE(polled.has_value());
    auto token = OmbrixToken(config);
    ASSERT_FALSE(token.has_value());
    ASSERT_EQ(log.messages().size(), 2u);
    EXPECT_EQ(log.messages()[0], polled.error().text());
    EXPECT_EQ(log.messages()[1], token.error().text());
    for (const auto& line : log.messages()) {
      EXPECT_TRUE(line.starts_with(c.logged)) << line;
      EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace ombrix::backoffice
