// A broker restart while a queue is served, on a broker of this test's own.
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/device.hpp"
#include "served.hpp"
#include "bus/server.hpp"
#include "requester.hpp"
#include "support/broker.hpp"
#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::bus {
namespace {

using namespace std::chrono_literals;
using core::Action;
using core::DeviceAction;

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
  auto server = testing::startServer(broker->url(), queue, Action, settings);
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

// After a restart, twenty print requests wait for a slow printer: the new channel has the prefetch
// limit of the first, so the broker hands over one request at a time and keeps the rest, instead
// of pushing the whole backlog into the box's memory.
TEST(BrokerRestart, ARecoveredChannelHoldsAtMostOneUnacknowledgedRequest) {
  testing::TempDir dir;
  auto broker = testing::Broker::Start(dir / "broker");
  const std::string queue = "42-0dd4-0205";
  DialSettings settings;
  settings.delay = 1s;
  std::mutex m;
  std::vector<std::uint32_t> waiting;  // messages ready at the broker while each request is handled
  std::unique_ptr<testing::Requester> handlerProbe;
  auto slowPrinter = [&](const std::string&) -> Reply {
    std::lock_guard lock(m);
    if (handlerProbe) waiting.push_back(handlerProbe->messageCount(queue));
    std::this_thread::sleep_for(50ms);
    return {"OK", std::nullopt};
  };
  auto server = testing::startServer(broker->url(), queue, slowPrinter, settings);
  ASSERT_TRUE(server);

  broker->restart();
  testing::Requester requester("127.0.0.1", broker->port());
  {
    std::lock_guard lock(m);
    handlerProbe = std::make_unique<testing::Requester>("127.0.0.1", broker->port());
  }
  for (int i = 0; i < 20; ++i) requester.send(queue, "receipt " + std::to_string(i), std::to_string(i));
  for (int i = 0; i < 20; ++i) {
    auto reply = requester.receive(20s);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->correlationId, std::to_string(i));
  }
  std::lock_guard lock(m);
  ASSERT_EQ(waiting.size(), 20u);
  // While the i-th request is handled, only it has left the queue: 19 - i still wait there (the
  // first may come before the last were published).
  EXPECT_LE(waiting[0], 19u);
  for (std::size_t i = 1; i < waiting.size(); ++i) EXPECT_EQ(waiting[i], 19 - i) << "request " << i;
  handlerProbe.reset();
  server.reset();
}

}  // namespace
}  // namespace ombrix::bus
