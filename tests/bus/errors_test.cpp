#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

#include "bus/socket.hpp"
#include "bus/thread_name.hpp"
#include "bus/errors.hpp"

namespace ombrix::bus {
namespace {

TEST(ThreadName, TakesTheRoleAndAsMuchOfTheLabelAsFits) {
  struct Case {
    std::string role;
    std::string label;
    std::string name;
  };
  const Case cases[] = {
      {"io", "701-main", "io 701-main"},
      {"serve", "701-0dd4-0205", "serve 0dd4-0205"},  // the device id goes first: 15 characters left
      {"watch", "2147483647-0dd4-0205", "watch 0dd4-0205"},
      {"io", "ServerTest.Name-1-2-12345", "io 1-2-12345"},
      {"serve", "a-queue-name-without-a-short-tail", "serve tail"},
      {"watch", "one_long_queue_name_without_dashes", "ombrix-watch"},
      {"io", "", "ombrix-io"},
  };
  for (const auto& c : cases) {
    char name[16] = {};
    std::thread([&] {
      detail::nameThread(c.role, c.label);
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
    }).join();
    EXPECT_EQ(std::string(name), c.name) << c.role << " " << c.label;
  }
}

TEST(ExceptionText, QuotesTheReasonWithEscapes) {
  struct Case {
    std::string reason;
    std::string text;
  };
  const Case cases[] = {
      {"NOT_FOUND - no queue 'q'", R"(Exception (404) Reason: "NOT_FOUND - no queue 'q'")"},
      {"say \"hi\"\\", R"(Exception (404) Reason: "say \"hi\"\\")"},
      {"a\nb\tc\rd", R"(Exception (404) Reason: "a\nb\tc\rd")"},
      {std::string("nul\0bell\a del\x7f", 14), R"(Exception (404) Reason: "nul\x00bell\a del\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "Exception (404) Reason: \"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad \xff\xc3 end", R"(Exception (404) Reason: "bad \xff\xc3 end")"},
      {"c1 \xc2\x85", R"(Exception (404) Reason: "c1 \u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(exception(404, c.reason).text(), c.text) << c.reason;
}

TEST(ExceptionText, ClosedErrorIs504) {
  EXPECT_EQ(closedError().text(), R"(Exception (504) Reason: "channel/connection is not open")");
}

TEST(ParseUrl, TakesCredentialsHostPortAndVhost) {
  struct Case {
    std::string uri;
    Url url;
  };
  const Case cases[] = {
      {"amqp://u:p@h:1234/v", {"h", 1234, "u", "p", "v", false}},
      {"amqps://u:p@broker.example/", {"broker.example", 5671, "u", "p", "/", true}},
      {"amqp://h", {"h", 5672, "guest", "guest", "/", false}},
      {"amqp://us%40er:p%3Aw@h/%2f", {"h", 5672, "us@er", "p:w", "/", false}},
  };
  for (const auto& c : cases) {
    auto url = parseUrl(c.uri);
    ASSERT_TRUE(url) << c.uri;
    EXPECT_EQ(url->host, c.url.host) << c.uri;
    EXPECT_EQ(url->port, c.url.port) << c.uri;
    EXPECT_EQ(url->user, c.url.user) << c.uri;
    EXPECT_EQ(url->password, c.url.password) << c.uri;
    EXPECT_EQ(url->vhost, c.url.vhost) << c.uri;
    EXPECT_EQ(url->tls, c.url.tls) << c.uri;
  }
}

// The code is read back from what exception() words, and from nothing else.
TEST(ReplyCode, IsReadFromAnExceptionsWordsOnly) {
  EXPECT_EQ(replyCode(exception(320, "CONNECTION_FORCED - broker forced connection closure")), 320);
  EXPECT_EQ(replyCode(exception(541, "INTERNAL_ERROR")), 541);
  EXPECT_EQ(replyCode(closedError()), 504);
  EXPECT_EQ(replyCode(exception(0, "")), 0);
  for (std::string text : {"", "Exception (", "Exception ()", "Exception (32", "Exception (32x) Reason", "Exception (12345) R",
                           "a socket error occurred", "not published: Exception (541) Reason: \"INTERNAL_ERROR\""})
    EXPECT_EQ(replyCode(Error(text)), std::nullopt) << text;
}

TEST(ParseUrl, RejectsOtherSchemesWithoutEchoingTheUri) {
  for (std::string uri : {"http://u:s3cret@h/", "amqp://u:s3cret@h:notaport/", "s3cret", ""}) {
    auto url = parseUrl(uri);
    ASSERT_FALSE(url) << uri;
    EXPECT_EQ(url.error().text().find("s3cret"), std::string::npos) << url.error().text();
  }
}

}  // namespace
}  // namespace ombrix::bus
