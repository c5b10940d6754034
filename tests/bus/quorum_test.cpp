// Quorum queues on the fixture's broker (a cluster of one node takes them too): one consumer at a
// time, the declaration checked against the queue's type, and a request that never gets its
// acknowledgement taken out after the delivery limit.
#include <amqp.h>

#include <gtest/gtest.h>

#include <atomic>

#include "bus/server.hpp"
#include "core/device.hpp"
#include "requester.hpp"
#include "support/amqp_session.hpp"
#include "support/broker.hpp"
#include "support/captured_log.hpp"
#include "test_names.hpp"

namespace ombrix::bus {
namespace {

using namespace std::chrono_literals;
using testing::Broker;

TEST(RefusedQueueType, ReadsTheBrokersTypeFromItsRefusal) {
  auto refusal = [](const std::string& arg, const std::string& values) {
    return Error("Failed to declare a queue: Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg '" + arg +
                 "' for queue '42-main' in vhost '/': " + values + "\"");
  };
  struct Case {
    Error error;
    bool declaredQuorum;
    std::optional<std::string> type;
  } cases[] = {
      {refusal("x-queue-type", "received 'classic' but current is 'quorum'"), false, "quorum"},
      {refusal("x-queue-type", "received 'quorum' but current is 'classic'"), true, "classic"},
      {refusal("x-queue-type", "received 'classic' but current is 'stream'"), false, "stream"},
      // The service's quorum queue, declared as classic: refused for an argument checked before the type.
      {refusal("x-dead-letter-exchange", "received none but current is the value '' of type 'longstr'"), false, "quorum"},
      {refusal("x-single-active-consumer", "received none but current is the value 'true' of type 'bool'"), false, "quorum"},
      // Declared as quorum, refused for an argument the queue lacks: a classic queue or an operator's quorum one.
      {refusal("x-dead-letter-exchange", "received the value '' of type 'longstr' but current is none"), true, std::nullopt},
      {refusal("durable", "received 'true' but current is 'false'"), false, std::nullopt},
      {Error("Exception (404) Reason: \"NOT_FOUND - no queue '42-main' in vhost '/'\""), false, std::nullopt},
      {Error("a socket error occurred"), true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RefusedQueueType(c.error, c.declaredQuorum), c.type) << c.error.text();
}

ServerOptions quorum() {
  ServerOptions options;
  options.quorum = true;
  return options;
}

// A second server of the same queue (a second box with the same id) waits instead of taking every
// other request, and takes over when the first goes; a classic declaration of it is refused.
TEST(QuorumQueue, OneServerAtATimeAndAClassicDeclarationIsRefused) {
  auto& broker = Broker::Shared();
  const auto queue = testing::uniqueQueue();
  std::atomic<int> first{0}, second{0};
  auto a = Server::Open(broker.url(), queue, [&](const std::string&) { ++first; return Reply{"a", std::nullopt}; },
                        quorum());
  ASSERT_TRUE(a) << a.error().text();
  auto b = Server::Open(broker.url(), queue, [&](const std::string&) { ++second; return Reply{"b", std::nullopt}; },
                        quorum());
  ASSERT_TRUE(b) << b.error().text();
  testing::Requester requester("127.0.0.1", broker.port());
  for (int i = 0; i < 6; ++i) {
    requester.send(queue, "version", "q-" + std::to_string(i));
    auto reply = requester.receive();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->body, "a") << i;
  }
  a->reset();
  requester.send(queue, "version", "after");
  auto reply = requester.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "b");
  EXPECT_EQ(first.load(), 6);
  EXPECT_EQ(second.load(), 1);

  testing::CapturedLog log;
  auto classic = Server::Open(broker.url(), queue, core::Action);
  ASSERT_FALSE(classic);
  EXPECT_TRUE(classic.error().text().starts_with("Failed to declare a queue: Exception (406) Reason: "))
      << classic.error().text();
  EXPECT_EQ(RefusedQueueType(classic.error(), false), "quorum") << classic.error().text();
  b->reset();
  requester.deleteQueue(queue);
}

// A served classic queue replaced at the broker by a quorum one: every re-declaration is refused,
// and the missing subscription is said again every `unsubscribedAfter`, not once.
TEST(QuorumQueue, AQueueReplacedByAnotherTypeIsSaidToBeRefusedAgainAndAgain) {
  auto& broker = Broker::Shared();
  const auto queue = testing::uniqueQueue();
  testing::CapturedLog log;
  ServerOptions options;
  options.dial = testing::quickDial();
  options.unsubscribedAfter = 1s;
  auto server = Server::Open(broker.url(), queue, core::Action, options);
  ASSERT_TRUE(server);
  testing::Requester requester("127.0.0.1", broker.port());
  // The server declares its queue again as soon as it is gone: the quorum one must come first.
  bool replaced = false;
  for (int attempt = 0; attempt < 20 && !replaced; ++attempt) {
    requester.deleteQueue(queue);
    auto connection = Dial(broker.url(), testing::quickDial());
    ASSERT_TRUE(connection);
    auto channel = (*connection)->Channel();
    ASSERT_TRUE(channel);
    replaced = (*channel)->QueueDeclare(queue, true, false, false, {{"x-queue-type", "quorum"}}).has_value();
  }
  ASSERT_TRUE(replaced);
  const std::string said = "Queue " + queue + " has had no subscription for ";
  ASSERT_TRUE(log.waitForPrefix(said + "1 s: Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg "
                                       "'x-queue-type'"));
  ASSERT_TRUE(log.waitForPrefix(said + "2 s: ")) << "said again a second later";
  server->reset();
  requester.deleteQueue(queue);
}

// A request whose handling never ends in an acknowledgement (the process ends every time) comes
// back kDeliveryLimit times at most; then the broker moves it to the dead-letter queue.
TEST(QuorumQueue, ARequestNeverAcknowledgedIsDeadLetteredAfterTheDeliveryLimit) {
  auto& broker = Broker::Shared();
  const auto queue = testing::uniqueQueue();
  testing::Requester requester("127.0.0.1", broker.port());
  requester.declare(std::string(kDeadLetterQueue), true, "quorum");
  const auto before = requester.messageCount(std::string(kDeadLetterQueue));
  {
    auto server = Server::Open(broker.url(), queue, core::Action, quorum());  // declares the queue as served
    ASSERT_TRUE(server);
  }
  requester.send(queue, "open", "poison");
  int deliveries = 0;
  for (int attempt = 0; attempt < kDeliveryLimit + 5; ++attempt) {
    // A consumer that takes the request and goes without acknowledging it, as a box that dies.
    char guest[] = "guest", host[] = "127.0.0.1", vhost[] = "/";
    const amqp_connection_info info{.user = guest, .password = guest, .host = host, .vhost = vhost,
                                    .port = broker.port(), .ssl = 0};
    amqp_connection_state_t conn = testing::openSession(info);
    ASSERT_NE(conn, nullptr);
    amqp_basic_qos(conn, 1, 0, 1, 0);
    amqp_basic_consume(conn, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    ASSERT_EQ(amqp_get_rpc_reply(conn).reply_type, AMQP_RESPONSE_NORMAL);
    // Delivered again, or dead-lettered: whichever comes first ends the wait.
    bool got = false;
    for (int slice = 0; slice < 100 && !got; ++slice) {
      amqp_envelope_t envelope;
      timeval wait{0, 100000};
      amqp_maybe_release_buffers(conn);
      got = amqp_consume_message(conn, &envelope, &wait, 0).reply_type == AMQP_RESPONSE_NORMAL;
      if (got) amqp_destroy_envelope(&envelope);
      else if (requester.messageCount(std::string(kDeadLetterQueue)) != before) break;
    }
    amqp_destroy_connection(conn);  // the socket goes: the broker takes the request back
    if (!got) break;
    ++deliveries;
  }
  EXPECT_GE(deliveries, kDeliveryLimit);
  EXPECT_LE(deliveries, kDeliveryLimit + 1);
  EXPECT_EQ(requester.messageCount(queue), 0u);
  for (int i = 0; i < 100 && requester.messageCount(std::string(kDeadLetterQueue)) == before; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(requester.messageCount(std::string(kDeadLetterQueue)), before + 1);
  requester.deleteQueue(queue);
}

}  // namespace
}  // namespace ombrix::bus
