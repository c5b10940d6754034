// A broker restart while a queue is served, on a broker of this test's own.
#include <chrono>

#include <gtest/gtest.h>

#include "bus/server.hpp"
#include "requester.hpp"
#include "support/broker.hpp"
#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::bus {
namespace {

using namespace std::chrono_literals;

// With the service's own recovery pause of 5 s: the redial attempts come every 5 s, and once one
// succeeds the channel and the subscription follow at once, so the first answer comes at most one
// pause (plus the steps themselves) after the broker accepts logins again.
TEST(BrokerRestart, RequestsWaitingAfterTheRestartAreAnsweredInOrderWithinOnePause) {
  testing::TempDir dir;
  auto broker = testing::Broker::Start(dir / "broker");
  testing::CapturedLog log;
  DialSettings settings;
  settings.connectTimeout = 2s;
  settings.handshakeTimeout = 2s;
  ASSERT_EQ(settings.delay, 5s);
  const std::string queue = "42-main";
  auto server = Server::Start(broker->url(), queue, Action, settings);
  ASSERT_TRUE(server);
  {
    testing::Requester requester("127.0.0.1", broker->port());
    requester.send(queue, "version", "before");
    auto reply = requester.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->correlationId, "before");
  }

  broker->restart();  // returns once the broker accepts logins (it tries every 50 ms)
  const auto loginsAccepted = std::chrono::steady_clock::now();
  // The durable queue is back at once.
  testing::Requester requester("127.0.0.1", broker->port());
  const std::string requests[] = {"version", "status", "version"};
  for (int i = 0; i < 3; ++i) requester.send(queue, requests[i], std::to_string(i));
  for (int i = 0; i < 3; ++i) {
    auto reply = requester.receive(20s);
    ASSERT_TRUE(reply) << i;
    if (i == 0) {
      EXPECT_LE(std::chrono::steady_clock::now() - loginsAccepted, 6s);
    }
    EXPECT_EQ(reply->correlationId, std::to_string(i));
    EXPECT_EQ(reply->body, i == 1 ? "unknown action" : "v0.1.1\n");
  }
  EXPECT_FALSE(requester.receive(500ms));
  for (const auto& line : log.messages()) EXPECT_FALSE(line.starts_with("Failed")) << line;
  server.reset();
}

}  // namespace
}  // namespace ombrix::bus
