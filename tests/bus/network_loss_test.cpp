// The served queue across a network that fails silently: a fault-injecting proxy between the
// server and a real broker drops all traffic without closing anything, resets connections or
// delays them. Each time the loss must be noticed within two heartbeat intervals plus the connect
// time-out, the queue served again, and no request handled twice.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "bus/server.hpp"
#include "requester.hpp"
#include "served.hpp"
#include "support/broker.hpp"
#include "support/captured_log.hpp"
#include "support/fault_proxy.hpp"
#include "test_names.hpp"

namespace ombrix::bus {
namespace {

using namespace std::chrono_literals;
using testing::Broker;
using testing::CapturedLog;
using testing::FaultProxy;
using testing::Requester;
using Clock = std::chrono::steady_clock;

DialSettings silentLossDial() {
  DialSettings s = testing::quickDial();
  s.heartbeat = 1s;
  s.rpcTimeout = 10s;  // longer than the heartbeats' bound: they are what notices the loss
  return s;
}

// How soon a silent loss is noticed at the latest.
std::chrono::milliseconds noticeBound(const DialSettings& s) { return 2 * s.heartbeat + s.connectTimeout; }

class NetworkLossTest : public ::testing::Test {
 protected:
  NetworkLossTest() {
    options.dial = silentLossDial();
    options.handled = [this](const Outcome& o) {
      std::lock_guard lock(m);
      if (!o.fromMemory) ++handled[o.reply];
    };
  }
  ~NetworkLossTest() override { requester.deleteQueue(queue); }

  std::string url() const { return fmt::format("amqp://guest:guest@127.0.0.1:{}/", proxy.port()); }
  int timesHandled(const std::string& reply) {
    std::lock_guard lock(m);
    return handled[reply];
  }
  // A request answered, through the broker directly: the queue is served.
  // An earlier request whose acknowledgement the loss took is delivered again and answered again
  // from memory: that repeat of its reply is passed over, as a requester keeps the first.
  void expectServed(const std::string& body, std::chrono::milliseconds within = 20s) {
    const std::string id = "id-" + body;
    requester.send(queue, body, id);
    const auto deadline = Clock::now() + within;
    std::optional<ombrix::testing::ReplyMessage> reply;
    do {
      reply = requester.receive(std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
    } while (reply && reply->correlationId != id && Clock::now() < deadline);
    ASSERT_TRUE(reply && reply->correlationId == id) << body << ": not served again";
    EXPECT_EQ(reply->body, body);
  }
  void expectNoticedWithin(Clock::time_point lost, const char* what) {
    auto closed = proxy.awaitClientClose(lost, lost + 30s);
    ASSERT_TRUE(closed) << what << ": the loss was never noticed";
    EXPECT_LE(*closed - lost, noticeBound(options.dial)) << what;
    std::printf("%s: noticed after %lld ms (bound %lld ms)\n", what,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*closed - lost).count()),
                static_cast<long long>(noticeBound(options.dial).count()));
  }

  Broker& broker = Broker::Shared();
  FaultProxy proxy{broker.port()};
  CapturedLog log;
  Requester requester{"127.0.0.1", broker.port()};
  std::string queue = testing::uniqueQueue();
  ServerOptions options;
  std::mutex m;
  std::map<std::string, int> handled;  // reply -> times its handler ran
};

Reply echo(const std::string& r) { return {r, std::nullopt}; }

// The link's state as the connection goes silent and comes back.
TEST_F(NetworkLossTest, TheLinksStateFollowsTheLossAndTheRecovery) {
  auto connection = Dial(url(), options.dial);
  ASSERT_TRUE(connection) << connection.error().text();
  auto channel = (*connection)->Channel();
  ASSERT_TRUE(channel);
  ASSERT_TRUE((*channel)->QueueDeclare(queue, false, false, false, {}));
  auto deliveries = (*channel)->Consume(queue, "state", true, false, false, {});
  auto becomes = [&](LinkState state, std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    while ((*connection)->State() != state && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return (*connection)->State() == state;
  };
  EXPECT_TRUE(becomes(LinkState::open, 5s));
  EXPECT_FALSE((*connection)->Channel()) << "one channel per connection";
  proxy.Blackhole();
  EXPECT_TRUE(becomes(LinkState::dialling, noticeBound(options.dial) + 500ms));
  EXPECT_FALSE((*channel)->Publish("", queue, false, false, {})) << "no channel while the link is down";
  proxy.Restore();
  EXPECT_TRUE(becomes(LinkState::open, 10s));
  requester.send(queue, "after");
  auto d = deliveries.Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->body, "after");
  EXPECT_TRUE((*connection)->Close());
  EXPECT_EQ((*connection)->State(), LinkState::closed);
  EXPECT_FALSE(deliveries.Next()) << "the stream ends with the connection";
}

TEST_F(NetworkLossTest, ALinkDroppedWhileIdleIsNoticedAndServedAgain) {
  auto server = Server::Open(url(), queue, echo, options);
  ASSERT_TRUE(server);
  expectServed("before");
  std::this_thread::sleep_for(1500ms);  // idle: only heartbeats go
  const auto lost = Clock::now();
  proxy.Blackhole();
  expectNoticedWithin(lost, "idle");
  proxy.Restore();
  expectServed("after");
  EXPECT_EQ(timesHandled("before"), 1);
  EXPECT_EQ(timesHandled("after"), 1);
}

// A print runs while the link goes silent: the heartbeats still go on beside it, so the loss is
// noticed while it runs; its reply comes once the queue is served again, and it is not printed
// a second time.
TEST_F(NetworkLossTest, ALinkDroppedDuringAHandlerIsNoticedAndTheRequestIsNotHandledTwice) {
  std::mutex hm;
  std::condition_variable cv;
  bool printing = false, release = false;
  auto handler = [&](const std::string& r) -> Reply {
    if (r == "print") {
      std::unique_lock lock(hm);
      printing = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return echo(r);
  };
  auto server = Server::Open(url(), queue, handler, options);
  ASSERT_TRUE(server);
  requester.send(queue, "print", "print-1");
  {
    std::unique_lock lock(hm);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return printing; }));
  }
  const auto lost = Clock::now();
  proxy.Blackhole();
  expectNoticedWithin(lost, "during a handler");
  proxy.Restore();
  {
    std::lock_guard lock(hm);
    release = true;
  }
  cv.notify_all();
  auto reply = requester.receive(20s);
  ASSERT_TRUE(reply) << "the print's reply";
  EXPECT_EQ(reply->body, "print");
  expectServed("next");
  server->reset();
  EXPECT_EQ(timesHandled("print"), 1) << "printed once";
  EXPECT_EQ(requester.messageCount(queue), 0u);
}

// The link goes silent right as the subscription is sent, after a reset: the round trip never
// ends, and the heartbeats end the wait.
TEST_F(NetworkLossTest, ALinkDroppedDuringTheSubscriptionsRoundTripIsNoticedAndServedAgain) {
  auto server = Server::Open(url(), queue, echo, options);
  ASSERT_TRUE(server);
  expectServed("before");
  proxy.BlackholeAtNextConsume();
  proxy.Reset();
  const auto deadline = Clock::now() + 20s;
  while (!proxy.consumeDropped() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  auto lost = proxy.consumeDropped();
  ASSERT_TRUE(lost) << "the subscription was never sent again";
  expectNoticedWithin(*lost, "during the subscription");
  expectServed("after");
  EXPECT_EQ(timesHandled("before"), 1);
  EXPECT_EQ(timesHandled("after"), 1);
}

// After a loss the link dials again within one pause, drawn over [0, delay], and again within
// one pause of every failed attempt; a close while it redials ends it at once.
TEST_F(NetworkLossTest, TheRedialComesWithinOnePauseOfTheLossAndOfEveryFailedAttempt) {
  DialSettings settings = options.dial;
  settings.delay = 1s;  // long beside a loaded machine's scheduling, so that the bounds below measure the pauses
  auto connection = Dial(url(), settings);
  ASSERT_TRUE(connection) << connection.error().text();
  const auto dialled = proxy.acceptTimes().size();
  proxy.Refuse(true);
  const auto lost = Clock::now();
  proxy.Reset();
  constexpr std::size_t kAttempts = 16;
  const auto deadline = Clock::now() + 30s;
  while (proxy.acceptTimes().size() < dialled + kAttempts && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  auto times = proxy.acceptTimes();
  ASSERT_GE(times.size(), dialled + kAttempts);
  std::vector<std::chrono::milliseconds> gaps;
  auto from = lost;
  for (std::size_t i = dialled; i < times.size(); ++i) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - from));
    from = times[i];  // a refused attempt fails at once
  }
  // A pause each, and the time of a refused dial: well within two pauses.
  for (std::size_t i = 0; i < gaps.size(); ++i) EXPECT_LE(gaps[i], 2 * settings.delay) << "attempt " << i;
  EXPECT_LT(*std::min_element(gaps.begin(), gaps.end()), settings.delay / 2) << "spread over the window";
  EXPECT_GT(*std::max_element(gaps.begin(), gaps.end()), settings.delay / 2) << "spread over the window";
  EXPECT_EQ((*connection)->State(), LinkState::dialling);
  const auto closing = Clock::now();
  (void)(*connection)->Close();
  EXPECT_LT(Clock::now() - closing, settings.delay) << "a close ends the redial's pause";
  EXPECT_EQ((*connection)->State(), LinkState::closed);
  const auto attempts = proxy.acceptTimes().size();
  std::this_thread::sleep_for(3 * settings.delay);
  EXPECT_EQ(proxy.acceptTimes().size(), attempts) << "never dialled again";
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSoakFaults = 8;
#else
constexpr int kSoakFaults = 16;
#endif

// Faults at random (silence of random length, resets, delays) against a queue under load: every
// request is answered, and none is handled twice. On a classic queue a request may be given up on,
// as the log says, when the link ended twice between its reply and its acknowledgement; on a
// quorum queue, where the link knows why it ended while a reply was unconfirmed, a lost network
// never makes the server give a reply up. OMBRIX_SOAK_SEED replays a seed.
class NetworkLossSoak : public NetworkLossTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NetworkLossSoak, RandomFaults) {
  const bool quorum = GetParam();
  options.quorum = quorum;
  const char* given = std::getenv("OMBRIX_SOAK_SEED");
  const auto seed = given != nullptr ? static_cast<unsigned>(std::stoul(given)) : static_cast<unsigned>(std::random_device{}());
  std::printf("seed %u\n", seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  auto handler = [&](const std::string& r) -> Reply {
    if (r.starts_with("slow")) std::this_thread::sleep_for(std::chrono::milliseconds(50 + r.size() * 7 % 250));
    return echo(r);
  };
  auto server = Server::Open(url(), queue, handler, options);
  ASSERT_TRUE(server);

  std::map<std::string, int> replies;  // correlation id -> replies received
  int sent = 0;
  for (int fault = 0; fault < kSoakFaults; ++fault) {
    const int burst = pick(5, 30);
    for (int i = 0; i < burst; ++i, ++sent) {
      const std::string body = (pick(0, 4) == 0 ? "slow-" : "fast-") + std::to_string(sent);
      requester.send(queue, body, body);
      replies[body];
    }
    switch (pick(0, 2)) {
      case 0: {
        const auto silence = std::chrono::milliseconds(pick(200, 3500));
        proxy.Blackhole();
        std::this_thread::sleep_for(silence);
        proxy.Restore();
        break;
      }
      case 1:
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 300)));
        proxy.Reset();
        break;
      default:
        proxy.Delay(std::chrono::milliseconds(pick(20, 400)));
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(200, 1500)));
        proxy.Delay(0ms);
        break;
    }
    // Every request sent so far is answered (or, on a classic queue, given up on) before the next fault.
    auto gaveUp = [&](const std::string& id) {
      if (quorum) return false;
      const auto line = "Reply to request " + id + " on " + queue + " could not be delivered";
      auto lines = log.messages();
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(line); });
    };
    auto settled = [&] {
      return std::all_of(replies.begin(), replies.end(), [&](const auto& r) { return r.second > 0 || gaveUp(r.first); });
    };
    const auto deadline = Clock::now() + 60s;
    while (!settled()) {
      ASSERT_LT(Clock::now(), deadline) << "not answered within 60 s after fault " << fault << "; " << sent << " sent";
      if (auto reply = requester.receive(500ms)) {
        ASSERT_TRUE(reply->correlationId);
        ASSERT_TRUE(replies.contains(*reply->correlationId));
        EXPECT_EQ(reply->body, *reply->correlationId);
        ++replies[*reply->correlationId];
      }
    }
  }
  server->reset();
  if (quorum) {
    for (const auto& line : log.messages()) EXPECT_EQ(line.find("could not be delivered"), std::string::npos) << line;
  }
  std::lock_guard lock(m);
  EXPECT_EQ(handled.size(), replies.size());
  for (const auto& [body, times] : handled) EXPECT_EQ(times, 1) << "handled more than once: " << body;
  std::printf("seed %u: %d requests through %d faults\n", seed, sent, kSoakFaults);
}

INSTANTIATE_TEST_SUITE_P(QueueTypes, NetworkLossSoak, ::testing::Values(false, true),
                         [](const auto& type) { return type.param ? "Quorum" : "Classic"; });

}  // namespace
}  // namespace ombrix::bus
