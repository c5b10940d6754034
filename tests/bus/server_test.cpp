// The request-queue server against the broker of the `broker` fixture.
#include "core/device.hpp"
#include "served.hpp"
#include "bus/server.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <amqp.h>
#include <pthread.h>
#include <gtest/gtest.h>

#include "requester.hpp"
#include "support/broker.hpp"
#include "support/captured_log.hpp"
#include "test_names.hpp"

namespace ombrix::bus {
namespace {

using namespace std::chrono_literals;
using core::Action;
using core::DeviceAction;
using testing::Broker;
using testing::quickDial;
using testing::CapturedLog;
using testing::Requester;

Reply echo(const std::string& request) { return {request, Error("ignored")}; }

ServerOptions quietly() {
  ServerOptions options;
  options.dial = quickDial();
  options.quiet = true;
  return options;
}

class ServerTest : public ::testing::Test {
 protected:
  Broker& broker = Broker::Shared();
  CapturedLog log;
  Requester requester{"127.0.0.1", broker.port()};
  std::string queue = testing::uniqueQueue();
};

TEST_F(ServerTest, DeviceQueueAnswersVersionAndLogsEveryRequest) {
  auto server = testing::startServer(broker.url(), queue, Action, quickDial());
  ASSERT_TRUE(server);
  EXPECT_TRUE(log.waitFor("Open queue: " + queue));
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"version", "v0.1.1\n"}, {"Version", "unknown action"}, {"version\n", "unknown action"},
      {" version", "unknown action"}, {"", "unknown action"}, {"open", "unknown action"},
      {"open\n2026/01/01 00:00:00 Open queue: forged", "unknown action"}, {"blåbær ✓", "unknown action"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "id-" + std::to_string(n++) + std::string("\0\xff", 2);
    requester.send(queue, c.request, id);
    auto reply = requester.receive();
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->body, c.reply) << c.request;
    EXPECT_EQ(reply->correlationId, id) << c.request;
    EXPECT_EQ(reply->contentType, "text/plain");
    EXPECT_EQ(reply->flags, AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG) << "no other property";
    EXPECT_EQ(reply->routingKey, requester.replyQueue());
  }
  // Each request is one log line: printable text as it is, control characters escaped.
  const std::vector<std::string> logged = {
      "version", "Version", "version\\n", " version", "", "open",
      "open\\n2026/01/01 00:00:00 Open queue: forged", "blåbær ✓"};
  auto lines = log.messages();
  for (const auto& line : logged)
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << "request logged: " << line;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Open queue: forged"), 0);
}

// A handler may name its reply's content type; every other reply stays text/plain. Each request's
// outcome reaches the observer, with the handler's error.
TEST_F(ServerTest, AHandlerNamesItsContentTypeAndEveryOutcomeIsTold) {
  struct Told {
    std::string reply;
    std::optional<std::string> error;
    bool fromMemory;
  };
  std::mutex m;
  std::vector<Told> told;
  ServerOptions options;
  options.dial = quickDial();
  options.handled = [&](const Outcome& o) {
    std::lock_guard lock(m);
    told.push_back({o.reply, o.error ? std::optional(o.error->text()) : std::nullopt, o.fromMemory});
  };
  auto server = Server::Open(
      broker.url(), queue,
      [](const std::string& r) {
        return DeviceAction(r, [] {
          Reply reply{"{\"ok\":true}", Error("only logged")};
          reply.contentType = "application/json";
          return reply;
        });
      },
      options);
  ASSERT_TRUE(server);
  const std::pair<std::string, std::string> cases[] = {
      {"health", "application/json"}, {"version", "text/plain"}, {"health\n", "text/plain"}, {"health", "application/json"}};
  for (const auto& [request, type] : cases) {
    requester.send(queue, request, "id-" + request);
    auto reply = requester.receive();
    ASSERT_TRUE(reply) << request;
    EXPECT_EQ(reply->contentType, type) << request;
  }
  std::lock_guard lock(m);
  ASSERT_EQ(told.size(), 4u);
  EXPECT_EQ(told[0].reply, "{\"ok\":true}");
  EXPECT_EQ(told[0].error, "only logged");
  EXPECT_EQ(told[1].reply, "v0.1.1\n");
  EXPECT_EQ(told[1].error, std::nullopt);
  EXPECT_EQ(told[2].reply, "unknown action");
  for (const auto& t : told) EXPECT_FALSE(t.fromMemory);
}

// The threads of the process's own, by name.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST_F(ServerTest, AServedQueueHasTwoThreadsNamedAfterIt) {
  const std::string shortQueue = std::to_string(::getpid()) + "-t";  // fits beside every role
  auto server = testing::startServer(broker.url(), shortQueue, Action, quickDial());
  ASSERT_TRUE(server);
  requester.send(shortQueue, "version", "1");
  ASSERT_TRUE(requester.receive());
  // The consumer and the connection's thread; the test's own threads (and a sanitizer's) aside.
  auto names = threadNames();
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [&](const auto& n) { return n.ends_with(" " + shortQueue); }), 2);
  for (const auto* role : {"serve ", "io "})
    EXPECT_EQ(std::count(names.begin(), names.end(), role + shortQueue), 1) << role;
  server.reset();
  requester.deleteQueue(shortQueue);
}

// A quick handler runs on the connection's thread: the queue has that thread alone, and a stop
// still finishes the request in hand and takes no other.
TEST_F(ServerTest, AQuickHandlerRunsOnTheConnectionsThreadAndStopsAsAnyOther) {
  const std::string shortQueue = std::to_string(::getpid()) + "-q";
  std::mutex m;
  std::condition_variable changed;
  bool inHand = false, release = false;
  std::string handlerThread;
  ServerOptions options;
  options.dial = quickDial();
  options.onConnectionThread = true;
  auto server = Server::Open(
      broker.url(), shortQueue,
      [&](const std::string& r) -> Reply {
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        std::unique_lock lock(m);
        handlerThread = name;
        if (r == "hold") {
          inHand = true;
          changed.notify_all();
          changed.wait(lock, [&] { return release; });
        }
        return {r + " done", std::nullopt};
      },
      options);
  ASSERT_TRUE(server);
  requester.send(shortQueue, "quick", "0");
  auto quick = requester.receive();
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->body, "quick done");
  auto names = threadNames();
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [&](const auto& n) { return n.ends_with(" " + shortQueue); }), 1);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(handlerThread, "io " + shortQueue);
  }

  requester.send(shortQueue, "hold", "1");
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inHand; }));
  }
  requester.send(shortQueue, "second", "2");
  (*server)->Stop();
  EXPECT_FALSE((*server)->AwaitStopped(std::chrono::steady_clock::now() + 300ms)) << "the request in hand holds it";
  {
    std::lock_guard lock(m);
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE((*server)->AwaitStopped(std::chrono::steady_clock::now() + 10s));
  auto reply = requester.receive(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "hold done");
  EXPECT_FALSE(requester.receive(1s)) << "the second request was not handled";
  EXPECT_EQ(requester.messageCount(shortQueue), 1u) << "the second back in the queue";
  server->reset();
  requester.deleteQueue(shortQueue);
}

TEST_F(ServerTest, RepliesWithoutCorrelationIdWhenTheRequestHasNone) {
  auto server = testing::startServer(broker.url(), queue, nullptr, quickDial());
  ASSERT_TRUE(server);
  requester.send(queue, "anything");
  auto reply = requester.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "unknown request") << "no handler";
  EXPECT_EQ(reply->flags, AMQP_BASIC_CONTENT_TYPE_FLAG);
}

TEST_F(ServerTest, CarriesLargeBinaryBodiesUnchanged) {
  auto server = testing::startServer(broker.url(), queue, echo, quickDial());
  ASSERT_TRUE(server);
  std::string body(16 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 3);
  requester.send(queue, body, "big");
  auto reply = requester.receive(30s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body.size(), body.size());
  EXPECT_TRUE(reply->body == body);
}

TEST_F(ServerTest, RequestWithoutReplyToIsHandledAndAcknowledged) {
  std::atomic<int> calls{0};
  auto server = testing::startServer(
      broker.url(), queue, [&](const std::string& r) { return ++calls, echo(r); }, quickDial());
  ASSERT_TRUE(server);
  requester.send(queue, "lost reply", "a", std::nullopt);
  requester.send(queue, "to nowhere", "b", std::string("no-such-queue-") + queue);
  // With a prefetch of one the next request arrives only after the previous ones were acknowledged.
  requester.send(queue, "third", "c");
  auto reply = requester.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "third");
  EXPECT_EQ(calls.load(), 3);
  for (const auto& line : log.messages()) EXPECT_FALSE(line.starts_with("Failed to publish")) << line;
}

TEST_F(ServerTest, StartUpFailuresAreLoggedAndLeaveTheQueueUnserved) {
  requester.declare(queue, false);  // not durable: our declaration is inequivalent
  EXPECT_FALSE(testing::startServer(broker.url(), queue, Action, quickDial()));
  EXPECT_TRUE(log.waitForPrefix("Failed to declare a queue: Exception (406) Reason: \"PRECONDITION_FAILED - "
                                "inequivalent arg 'durable' for queue '" + queue + "'"))
      << (log.messages().empty() ? "" : log.messages().back());

  EXPECT_FALSE(testing::startServer(broker.url("guest", "s3cret"), queue, Action, quickDial()));
  EXPECT_TRUE(log.waitForPrefix("Failed to connect to RabbitMQ: Exception (403) Reason: \"ACCESS_REFUSED"));
  EXPECT_FALSE(testing::startServer("amqp://guest:s3cret@127.0.0.1:0/", queue, Action, quickDial()));
  for (const auto& line : log.messages()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_EQ(log.messages().size(), 3u);
  requester.deleteQueue(queue);
}

// A retry's start: the same failure comes back, and nothing is logged.
TEST_F(ServerTest, AQuietStartReturnsItsFailureWithoutLoggingIt) {
  auto server = Server::Open(broker.url("guest", "s3cret"), queue, Action, quietly());
  ASSERT_FALSE(server);
  EXPECT_TRUE(server.error().text().starts_with("Failed to connect to RabbitMQ: Exception (403) Reason: \"ACCESS_REFUSED"))
      << server.error().text();
  EXPECT_TRUE(log.messages().empty());
  auto served = Server::Open(broker.url(), queue, Action, quietly());
  ASSERT_TRUE(served);
  EXPECT_TRUE(log.waitFor("Open queue: " + queue));
  served->reset();
  requester.deleteQueue(queue);
}

TEST_F(ServerTest, WaitsForAnExclusiveConsumerElsewhereToGo) {
  requester.declare(queue, true);
  requester.consumeExclusive(queue);
  auto server = testing::startServer(broker.url(), queue, Action, quickDial());
  ASSERT_TRUE(server);
  EXPECT_TRUE(log.waitFor("Open queue: " + queue)) << "logged although the subscription is refused";
  std::this_thread::sleep_for(700ms);  // several refused attempts
  requester.cancelExclusive();
  requester.send(queue, "version", "x");
  auto reply = requester.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "v0.1.1\n");
  requester.deleteQueue(queue);
}

// A queue deleted at the broker (by hand, or a broker rebuilt without its definitions) is declared
// again by the server itself, with its prefetch limit, and served again without a restart.
TEST_F(ServerTest, AQueueDeletedAtTheBrokerIsDeclaredAgainAndServed) {
  auto server = testing::startServer(broker.url(), queue, Action, quickDial());
  ASSERT_TRUE(server);
  requester.send(queue, "version", "1");
  ASSERT_TRUE(requester.receive());
  requester.deleteQueue(queue);
  // A request sent while the queue is missing is dropped by the broker: ask until one is answered.
  std::optional<testing::ReplyMessage> reply;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  for (int i = 2; !reply && std::chrono::steady_clock::now() < deadline; ++i) {
    requester.send(queue, "version", std::to_string(i));
    reply = requester.receive(300ms);
  }
  ASSERT_TRUE(reply) << "not served again within 15 s";
  EXPECT_EQ(reply->body, "v0.1.1\n");
  requester.deleteQueue(queue);
}

// A queue the broker will not let the server declare again: after the bound, one line names the
// queue and the broker's reason, and the owner learns it; once served again, both hear of it.
TEST_F(ServerTest, AQueueWithoutASubscriptionIsToldOnceAndWhenItIsBack) {
  const std::string user = "refused-" + std::to_string(::getpid());
  broker.addUser(user, "pw");
  std::mutex m;
  std::vector<std::optional<Error>> told;
  ServerOptions options;
  options.dial = quickDial();
  options.unsubscribedAfter = 1s;
  options.subscription = [&](const std::optional<Error>& missing) {
    std::lock_guard lock(m);
    told.push_back(missing);
  };
  auto server = Server::Open(broker.url(user, "pw"), queue, Action, options);
  ASSERT_TRUE(server);
  broker.ctl({"set_permissions", "-p", "/", user, "^$", ".*", ".*"});  // may no longer declare
  requester.deleteQueue(queue);
  // A channel may remember a permission it was granted: the new ones after a forced close do not.
  broker.closeConnectionsOf(user);
  const std::string line = "Queue " + queue + " has had no subscription for 1 s: Exception (403) Reason: \"ACCESS_REFUSED";
  EXPECT_TRUE(log.waitForPrefix(line, 30s)) << (log.messages().empty() ? "" : log.messages().back());
  std::this_thread::sleep_for(1500ms);  // more refused attempts: still one line
  auto lines = log.messages();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(line); }), 1);

  broker.ctl({"set_permissions", "-p", "/", user, ".*", ".*", ".*"});
  EXPECT_TRUE(log.waitFor("Queue " + queue + " is served again", 30s));
  requester.send(queue, "version", "back");
  auto reply = requester.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "v0.1.1\n");
  {
    std::lock_guard lock(m);
    ASSERT_EQ(told.size(), 2u);
    ASSERT_TRUE(told[0]);
    EXPECT_TRUE(told[0]->text().starts_with("Exception (403) Reason: \"ACCESS_REFUSED")) << told[0]->text();
    EXPECT_FALSE(told[1]);
  }
  server->reset();
  requester.deleteQueue(queue);
  broker.ctl({"delete_user", user});
}

TEST_F(ServerTest, RecoversFromAForcedCloseThroughTheSameStreamInOrder) {
  const std::string user = "forced-" + std::to_string(::getpid());
  broker.addUser(user, "pw");
  auto server = testing::startServer(broker.url(user, "pw"), queue, echo, quickDial());
  ASSERT_TRUE(server);
  requester.send(queue, "before", "0");
  ASSERT_TRUE(requester.receive());

  broker.closeConnectionsOf(user);
  for (int i = 1; i <= 3; ++i) requester.send(queue, "during " + std::to_string(i), std::to_string(i));
  for (int i = 1; i <= 3; ++i) {
    auto reply = requester.receive(15s);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->body, "during " + std::to_string(i));
  }
  EXPECT_FALSE(requester.receive(300ms)) << "each request answered once";
  broker.ctl({"delete_user", user});
}

// Each recovery step starts as soon as the one before succeeded: after a forced close the first
// answer comes within one pause of the loss (the redial's, drawn over the window), not three
// (redial, channel, subscription).
TEST_F(ServerTest, RecoveryStepsFollowEachOtherAtOnce) {
  const std::string user = "chained-" + std::to_string(::getpid());
  broker.addUser(user, "pw");
  DialSettings settings = quickDial();
  settings.delay = 2s;
  auto server = testing::startServer(broker.url(user, "pw"), queue, echo, settings);
  ASSERT_TRUE(server);
  requester.send(queue, "before", "0");
  ASSERT_TRUE(requester.receive());

  broker.closeConnectionsOf(user);  // about a second of rabbitmqctl; the close comes within it
  const auto afterClose = std::chrono::steady_clock::now();
  requester.send(queue, "after", "1");
  auto reply = requester.receive(15s);
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "after");
  EXPECT_LT(answered - afterClose, settings.delay + 1s) << "the channel and the subscription follow at once";
  for (const auto& line : log.messages()) EXPECT_FALSE(line.starts_with("Failed")) << line;
  broker.ctl({"delete_user", user});
}

TEST_F(ServerTest, BlockingHandlerKeepsTheConnection) {
  DialSettings settings = quickDial();
  settings.heartbeat = 1s;  // the broker drops a client that stays silent for about three intervals
  std::atomic<int> slowCalls{0};
  auto server = testing::startServer(
      broker.url(), queue,
      [&](const std::string& r) -> Reply {
        if (r == "slow") ++slowCalls, std::this_thread::sleep_for(5s);
        return {r + " done", std::nullopt};
      },
      settings);
  ASSERT_TRUE(server);
  requester.send(queue, "slow", "1");
  requester.send(queue, "quick", "2");
  auto first = requester.receive(15s);
  auto second = requester.receive(15s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "slow done");
  EXPECT_EQ(second->body, "quick done");
  EXPECT_FALSE(requester.receive(2s)) << "no redelivery";
  EXPECT_EQ(slowCalls.load(), 1);
}

// A stop while a request is in hand: that request is finished (replied to and acknowledged), the
// next one stays with the broker for whoever consumes the queue next, and the consumer ends.
TEST_F(ServerTest, AStopFinishesTheRequestInHandAndTakesNoOther) {
  std::mutex m;
  std::condition_variable changed;
  bool inHand = false, release = false;
  int handled = 0;
  auto server = testing::startServer(
      broker.url(), queue,
      [&](const std::string& r) -> Reply {
        std::unique_lock lock(m);
        ++handled;
        inHand = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return {r + " done", std::nullopt};
      },
      quickDial());
  ASSERT_TRUE(server);
  requester.send(queue, "first", "1");
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inHand; }));
  }
  requester.send(queue, "second", "2");
  server->Stop();
  server->Stop();  // a second call changes nothing
  EXPECT_FALSE(server->AwaitStopped(std::chrono::steady_clock::now() + 300ms)) << "the request in hand holds it";
  {
    std::lock_guard lock(m);
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(server->AwaitStopped(std::chrono::steady_clock::now() + 10s));
  auto reply = requester.receive(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "first done");
  EXPECT_EQ(reply->correlationId, "1");
  EXPECT_FALSE(requester.receive(1s)) << "the second request was not handled";
  std::lock_guard lock(m);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(requester.messageCount(queue), 1u) << "the first acknowledged, the second back in the queue";
}

// Stopped while it waits for a request, a server ends at once.
TEST_F(ServerTest, AnIdleServerStopsAtOnce) {
  auto server = testing::startServer(broker.url(), queue, Action, quickDial());
  ASSERT_TRUE(server);
  server->Stop();
  EXPECT_TRUE(server->AwaitStopped(std::chrono::steady_clock::now() + 5s));
  requester.send(queue, "version", "1");
  EXPECT_FALSE(requester.receive(1s));
  EXPECT_EQ(requester.messageCount(queue), 1u);
}

// The broker's pids of the connections of `user` (list_connections), or of their channels' connections.
std::set<std::string> connectionsOf(const Broker& broker, const std::string& user, const char* list) {
  auto out = broker.ctl({list, "-q", "--no-table-headers", std::string(list) == "list_channels" ? "connection" : "pid",
                         "user"});
  std::set<std::string> pids;
  std::istringstream lines(out.out);
  for (std::string line; std::getline(lines, line);) {
    auto tab = line.find('\t');
    if (tab != std::string::npos && line.substr(tab + 1) == user) pids.insert(line.substr(0, tab));
  }
  return pids;
}

// The print is done but its acknowledgement goes down with the connection: the broker delivers
// the request again, flagged, and it is answered from memory instead of being printed again.
TEST_F(ServerTest, ARequestWhoseAcknowledgementWasLostIsAnsweredAgainNotHandledAgain) {
  const std::string user = "redelivered-" + std::to_string(::getpid());
  broker.addUser(user, "pw");
  std::mutex m;
  std::condition_variable cv;
  int prints = 0;
  bool release = false;
  std::vector<bool> fromMemory;
  ServerOptions options;
  options.dial = quickDial();
  options.handled = [&](const Outcome& o) {
    std::lock_guard lock(m);
    fromMemory.push_back(o.fromMemory);
  };
  auto opened = Server::Open(
      broker.url(user, "pw"), queue,
      [&](const std::string& r) -> Reply {
        std::unique_lock lock(m);
        ++prints;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        Reply reply{"printed " + r, std::nullopt};
        reply.contentType = "application/x-receipt";
        return reply;
      },
      options);
  ASSERT_TRUE(opened);
  auto server = std::move(*opened);
  const std::string id = "print\n1";  // a line feed of its own, escaped in the log line
  requester.send(queue, "receipt", id);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return prints == 1; }));
  }

  // Closed while the handler runs; released once the server has a new channel, so that the reply
  // goes out on it while the acknowledgement still belongs to the dead one.
  auto before = connectionsOf(broker, user, "list_connections");
  ASSERT_EQ(before.size(), 1u);
  broker.closeConnectionsOf(user);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto now = connectionsOf(broker, user, "list_channels");
    if (std::any_of(now.begin(), now.end(), [&](const std::string& pid) { return !before.contains(pid); })) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no new channel";
  }
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();

  for (int i = 0; i < 2; ++i) {
    auto reply = requester.receive(15s);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->body, "printed receipt") << i;
    EXPECT_EQ(reply->correlationId, id) << i;
    EXPECT_EQ(reply->contentType, "application/x-receipt") << i << ": answered again as the first time";
  }
  ASSERT_TRUE(log.waitFor("Request print\\n1 on " + queue + " was already handled, answering again"));
  EXPECT_FALSE(requester.receive(1s)) << "answered twice, no more";
  EXPECT_EQ(prints, 1);
  server.reset();  // an unacknowledged request would be ready again now
  EXPECT_EQ(fromMemory, (std::vector<bool>{false, true}));
  EXPECT_EQ(requester.messageCount(queue), 0u);
  auto lines = log.messages();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Request "); }),
            1);
  requester.deleteQueue(queue);
  broker.ctl({"delete_user", user});
}

// Answers "done <request>" and counts how often each request was handled.
struct CountingHandler {
  Handler handler() {
    return [this](const std::string& r) -> Reply {
      std::lock_guard lock(m);
      ++handled[r];
      return {"done " + r, std::nullopt};
    };
  }
  int of(const std::string& r) {
    std::lock_guard lock(m);
    return handled[r];
  }
  std::mutex m;
  std::map<std::string, int> handled;
};

// A direct reply-to name that the broker cannot decode: publishing to it ends the publisher's
// connection, every time.
const std::string kMalformedDirectReplyTo =
    "amq.rabbitmq.reply-to.g2dkABNyYWJiaXRAbG9jYWxob3N0AAAAAAAAAAAAAAAAAAAAAAA=.bm90LXRoZXJl";

// The same on a classic and on a quorum queue (which marks a request handed back as redelivered too).
class ServerOfEitherType : public ServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ServerOfEitherType, ARequestWhoseReplyEndsTheConnectionIsGivenUpOnceAndTheQueueGoesOn) {
  CountingHandler counted;
  ServerOptions options;
  options.dial = quickDial();
  options.quorum = GetParam();
  auto opened = Server::Open(broker.url(), queue, counted.handler(), options);
  ASSERT_TRUE(opened) << opened.error().text();
  auto& server = *opened;
  struct Case {
    std::optional<std::string> correlationId;
    std::string named;  // as the log line names the request
  };
  const Case cases[] = {{"bad\n1", "bad\\n1"}, {std::nullopt, "without correlation id"}, {"", "without correlation id"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string bad = "print " + std::to_string(n), next = "next " + std::to_string(n++);
    requester.send(queue, bad, c.correlationId, kMalformedDirectReplyTo);
    requester.send(queue, next, "next");
    auto reply = requester.receive(15s);
    ASSERT_TRUE(reply) << bad << ": the request behind it is answered";
    EXPECT_EQ(reply->body, "done " + next);
    EXPECT_TRUE(log.waitForPrefix("Reply to request " + c.named + " on " + queue + " could not be delivered; "))
        << bad;
    EXPECT_EQ(counted.of(bad), 1) << "its action is done once";
    EXPECT_EQ(counted.of(next), 1);
  }
  // Several redials later: nothing comes back, nothing more is logged.
  requester.send(queue, "last", "last");
  ASSERT_TRUE(requester.receive(15s));
  std::this_thread::sleep_for(3 * quickDial().delay);
  auto lines = log.messages();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("Reply to request "); }),
            3);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.find("answering again") != l.npos; }),
            3)
      << "each answered again once, after the first lost connection";
  server.reset();
  EXPECT_EQ(requester.messageCount(queue), 0u);
  requester.deleteQueue(queue);
}

INSTANTIATE_TEST_SUITE_P(QueueTypes, ServerOfEitherType, ::testing::Values(false, true),
                         [](const auto& type) { return type.param ? "Quorum" : "Classic"; });

// A reply the broker refuses (a reply queue that takes nothing: full, or without a leader during
// an election) goes again while its request waits unacknowledged: the requester gets it once the
// queue takes it, and the action is done once. Refused at every try, the request is acknowledged
// without it, said in the log, and the queue goes on.
TEST_F(ServerTest, ARefusedReplyGoesAgainWhileItsRequestWaits) {
  const std::string policy = "refuse-" + queue;
  auto refuse = [&] {
    auto set = broker.ctl({"set_policy", "-p", "/", "--apply-to", "queues", policy, "^" + requester.replyQueue() + "$",
                           R"({"max-length":0,"overflow":"reject-publish"})"});
    ASSERT_EQ(set.exitStatus, 0) << set.err;
  };
  auto take = [&] { ASSERT_EQ(broker.ctl({"clear_policy", "-p", "/", policy}).exitStatus, 0); };
  CountingHandler counted;
  ServerOptions options;
  options.dial = quickDial();
  options.dial.replyRetry = 50ms;
  options.quorum = true;  // replies confirmed
  auto server = Server::Open(broker.url(), queue, counted.handler(), options);
  ASSERT_TRUE(server) << server.error().text();

  refuse();
  requester.send(queue, "first", "1");
  for (auto until = std::chrono::steady_clock::now() + 10s; counted.of("first") == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(10ms);
  }
  // Unacknowledged, it holds the one delivery the prefetch allows: the request behind it waits.
  requester.send(queue, "behind", "b");
  std::this_thread::sleep_for(300ms);  // a few refusals
  EXPECT_FALSE(requester.receive(100ms));
  EXPECT_EQ(counted.of("behind"), 0) << "the first request was acknowledged without its reply";
  take();
  auto reply = requester.receive(10s);
  ASSERT_TRUE(reply) << "the reply goes again until the broker takes it";
  EXPECT_EQ(reply->body, "done first");
  EXPECT_EQ(reply->correlationId, "1");
  reply = requester.receive(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->correlationId, "b") << "once";

  refuse();
  requester.send(queue, "second", "2");
  EXPECT_TRUE(log.waitFor(fmt::format("Reply to request 2 on {} was refused by the broker {} times, so it is "
                                      "acknowledged without another",
                                      queue, kReplyTries)));
  take();
  requester.send(queue, "third", "3");
  reply = requester.receive(10s);
  ASSERT_TRUE(reply) << "the queue goes on";
  EXPECT_EQ(reply->correlationId, "3");
  server->reset();
  EXPECT_EQ(requester.messageCount(queue), 0u);
  EXPECT_EQ(counted.of("first"), 1);
  EXPECT_EQ(counted.of("second"), 1);
  EXPECT_EQ(counted.of("third"), 1);
  EXPECT_EQ(counted.of("behind"), 1);
  requester.deleteQueue(queue);
}

// A handler that throws fails its request alone: the request is acknowledged with an empty reply
// and the next one is served by the same process.
TEST_F(ServerTest, AHandlerThatThrowsFailsItsRequestAlone) {
  std::atomic<int> calls{0};
  auto server = testing::startServer(
      broker.url(), queue,
      [&](const std::string& r) -> Reply {
        ++calls;
        if (r == "poison") throw std::runtime_error("cannot take it");
        return echo(r);
      },
      quickDial());
  ASSERT_TRUE(server);
  requester.send(queue, "poison", "p");
  auto failed = requester.receive();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->body, "");
  EXPECT_EQ(failed->correlationId, "p");
  EXPECT_TRUE(log.waitFor("Request on " + queue + " failed: cannot take it"));
  requester.send(queue, "fine", "f");
  auto reply = requester.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "fine");
  EXPECT_EQ(calls.load(), 2);
  server.reset();
  EXPECT_EQ(requester.messageCount(queue), 0u);
  requester.deleteQueue(queue);
}

// The way most RPC client libraries ask: replies straight to the requester's channel. A requester
// that left before its reply costs nothing to the next one.
TEST_F(ServerTest, RequestersOnDirectReplyToAreAnsweredAlsoAfterOneThatLeft) {
  std::mutex m;
  std::condition_variable cv;
  bool holding = false, release = false;
  auto server = testing::startServer(
      broker.url(), queue,
      [&](const std::string& r) -> Reply {
        if (r == "slow") {
          std::unique_lock lock(m);
          holding = true;
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
        }
        return {"re " + r, std::nullopt};
      },
      quickDial());
  ASSERT_TRUE(server);
  {
    Requester gone("127.0.0.1", broker.port(), Requester::kDirectReplyTo);
    gone.send(queue, "slow", "s", gone.replyQueue());
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return holding; }));
  }
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 3; ++i) {
    Requester direct("127.0.0.1", broker.port(), Requester::kDirectReplyTo);
    const std::string id = "d" + std::to_string(i);
    direct.send(queue, "version " + id, id, direct.replyQueue());
    auto reply = direct.receive();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->body, "re version " + id);
    EXPECT_EQ(reply->correlationId, id);
  }
  for (const auto& line : log.messages()) {
    EXPECT_FALSE(line.starts_with("Reply to request")) << line;
    EXPECT_FALSE(line.find("answering again") != line.npos) << line << ": no connection was lost";
  }
  server.reset();
  requester.deleteQueue(queue);
}

}  // namespace
}  // namespace ombrix::bus
