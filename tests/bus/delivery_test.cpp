// Deliveries of every shape through a real broker: a backlog that arrives in one read, and a seeded
// soak of requests of random sizes and properties, back to back, behind a slow handler and across
// forced closes of the connection.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "served.hpp"
#include "bus/amqp.hpp"
#include "bus/server.hpp"
#include "requester.hpp"
#include "support/broker.hpp"
#include "test_names.hpp"

namespace ombrix::bus {
namespace {

using namespace std::chrono_literals;
using testing::Broker;
using testing::quickDial;
using testing::Requester;

// The broker's frames carry 131,064 bytes of a body each (a frame is at most 131,072 bytes).
constexpr std::size_t kFrameBody = 131072 - 8;

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7) & 0xff);
  return s;
}

// Fifty requests wait in the queue when a consumer subscribes without a prefetch limit: the
// broker sends them all at once, so that one read of the socket holds many deliveries, some of
// them cut off anywhere. Each comes out whole, in order.
TEST(Deliveries, ABacklogSentAtOnceArrivesWholeAndInOrder) {
  Broker& broker = Broker::Shared();
  Requester requester("127.0.0.1", broker.port());
  const std::string queue = testing::uniqueQueue();
  requester.declare(queue, false);
  std::mt19937 rng(50);
  const std::vector<std::size_t> edges = {0, 1, 16, 20, 29, 30, 255, kFrameBody - 1, kFrameBody, kFrameBody + 1};
  struct Sent {
    std::string body;
    std::optional<std::string> id;
  };
  std::vector<Sent> sent;
  for (int i = 0; i < 50; ++i) {
    std::size_t size = i < static_cast<int>(edges.size()) ? edges[static_cast<std::size_t>(i)] : rng() % 301;
    Sent s{pattern(size, static_cast<unsigned>(i)), std::nullopt};
    if (i % 3 != 0) s.id = std::string(static_cast<std::size_t>(i % 3 == 1 ? 32 : 255), static_cast<char>('a' + i % 26));
    requester.send(queue, s.body, s.id);
    sent.push_back(std::move(s));
  }
  // Publishing is asynchronous: wait until the broker holds them all, so that they go out at once.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (requester.messageCount(queue) < 50u && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(requester.messageCount(queue), 50u);

  auto connection = Dial(broker.url(), quickDial());
  ASSERT_TRUE(connection) << connection.error().text();
  auto channel = (*connection)->Channel();
  ASSERT_TRUE(channel);
  auto deliveries = (*channel)->Consume(queue, "backlog", false, true, false, {});
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto d = deliveries.Next();
    ASSERT_TRUE(d) << i;
    EXPECT_EQ(d->body.size(), sent[i].body.size()) << i;
    EXPECT_TRUE(d->body == sent[i].body) << i;
    EXPECT_EQ(d->properties.correlationId, sent[i].id) << i;
    EXPECT_EQ(d->deliveryTag, i + 1);
    EXPECT_TRUE(d->Ack(false));
  }
  (void)(*channel)->Close();
  (void)(*connection)->Close();
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSoakRequests = 800;
#else
constexpr int kSoakRequests = 3000;
#endif

// The seeded soak: every request is handled once and answered, with its own body, under its own
// correlation id; a request whose acknowledgement a forced close lost is answered again from the
// memory of handled requests, never handled again.
TEST(Deliveries, RandomSoak) {
  const auto seed = static_cast<unsigned>(std::random_device{}());
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };

  Broker& broker = Broker::Shared();
  const std::string user = "soak-" + std::to_string(::getpid());
  broker.addUser(user, "soak");
  const std::string queue = testing::uniqueQueue();
  std::mutex m;
  std::map<std::string, int> handled;  // body -> times the handler saw it
  auto handler = [&](const std::string& body) -> Reply {
    if (!body.empty() && body[0] == 'S') std::this_thread::sleep_for(std::chrono::milliseconds(20 + body.size() % 60));
    std::lock_guard lock(m);
    ++handled[body];
    return {body, std::nullopt};
  };
  auto server = testing::startServer(broker.url(user, "soak"), queue, handler, quickDial());
  ASSERT_TRUE(server);
  Requester requester("127.0.0.1", broker.port());

  std::map<std::string, std::string> expected;  // correlation id -> body
  std::map<std::string, int> replies;           // correlation id -> replies received
  int sent = 0, forcedCloses = 0;
  while (sent < kSoakRequests) {
    const int burst = static_cast<int>(std::min<std::size_t>(pick(1, 120), static_cast<std::size_t>(kSoakRequests - sent)));
    for (int i = 0; i < burst; ++i, ++sent) {
      std::size_t size = pick(0, 20) == 0 ? pick(0, 3 * kFrameBody) : pick(9, 400);
      std::string body = (pick(0, 99) == 0 ? "S" : "F") + fmt::format("{:08}", sent);
      body += pattern(size > body.size() ? size - body.size() : 0, static_cast<unsigned>(pick(0, 255)));
      std::string id = std::to_string(sent);
      id += std::string(pick(0, 255 - id.size()), '.');
      expected[id] = body;
      requester.send(queue, body, id);
    }
    if (forcedCloses < 3 && sent >= (forcedCloses + 1) * kSoakRequests / 4) {
      broker.closeConnectionsOf(user);
      ++forcedCloses;
    }
    // Every request sent so far is answered before the next burst.
    auto answered = [&] {
      return std::all_of(expected.begin(), expected.end(), [&](const auto& e) { return replies[e.first] > 0; });
    };
    while (!answered()) {
      auto reply = requester.receive(20s);
      ASSERT_TRUE(reply) << "no reply within 20 s; " << sent << " sent";
      ASSERT_TRUE(reply->correlationId);
      auto it = expected.find(*reply->correlationId);
      ASSERT_NE(it, expected.end());
      EXPECT_TRUE(reply->body == it->second) << "reply to " << *reply->correlationId;
      ++replies[it->first];
    }
  }
  EXPECT_EQ(forcedCloses, 3);
  std::lock_guard lock(m);
  ASSERT_EQ(handled.size(), expected.size());
  for (const auto& [body, times] : handled) EXPECT_EQ(times, 1) << "handled more than once: " << body.substr(0, 9);
}

}  // namespace
}  // namespace ombrix::bus
