// The self-healing connection against the broker of the `broker` fixture.
#include "bus/amqp.hpp"

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "requester.hpp"
#include "support/broker.hpp"
#include "test_names.hpp"

namespace ombrix::bus {
namespace {

using namespace std::chrono_literals;
using testing::Broker;
using testing::quickDial;
using testing::Requester;

// A listening socket that never accepts: TCP connects, the AMQP handshake never answers.
struct FrozenBroker {
  FrozenBroker() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~FrozenBroker() { ::close(fd); }
  int fd;
  int port;
};

int closedPort() {
  FrozenBroker unused;
  return unused.port;  // closed again when `unused` goes
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(Dial, FailsAtOnceWithTheReasonAndNeverTheSecret) {
  auto& broker = Broker::Shared();
  FrozenBroker frozen;
  struct Case {
    std::string name;
    std::string url;
    std::string expected;  // the start of the error text
  };
  const Case cases[] = {
      {"malformed", "amqp://guest:s3cret@[::1:5672/", "invalid AMQP URI"},
      {"other scheme", "https://guest:s3cret@127.0.0.1/", "invalid AMQP URI"},
      {"unknown host", "amqp://guest:s3cret@no-such-host.invalid/", "hostname lookup failed"},
      {"refused", fmt::format("amqp://guest:s3cret@127.0.0.1:{}/", closedPort()), ""},
      {"credentials", broker.url("guest", "s3cret"), R"(Exception (403) Reason: "ACCESS_REFUSED)"},
      {"frozen", fmt::format("amqp://guest:s3cret@127.0.0.1:{}/", frozen.port), ""},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto connection = Dial(c.url, quickDial());
    ASSERT_FALSE(connection) << c.name;
    const auto& text = connection.error().text();
    EXPECT_FALSE(text.empty()) << c.name;
    EXPECT_TRUE(text.starts_with(c.expected)) << c.name << ": " << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << c.name << ": " << text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.name;
  }
}

TEST(Channel, SecondCloseGivesTheClosedError) {
  auto connection = Dial(Broker::Shared().url(), quickDial());
  ASSERT_TRUE(connection) << connection.error().text();
  auto channel = (*connection)->Channel();
  ASSERT_TRUE(channel);
  EXPECT_FALSE((*channel)->IsClosed());
  EXPECT_TRUE((*channel)->Close());
  EXPECT_TRUE((*channel)->IsClosed());
  auto again = (*channel)->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), R"(Exception (504) Reason: "channel/connection is not open")");
  auto publish = (*channel)->Publish("", "nowhere", false, false, {});
  ASSERT_FALSE(publish);
  EXPECT_EQ(publish.error().text(), again.error().text());
}

TEST(Channel, ClosingTheConnectionMarksItsChannelClosedForGood) {
  auto connection = Dial(Broker::Shared().url(), quickDial());
  ASSERT_TRUE(connection);
  auto channel = (*connection)->Channel();
  ASSERT_TRUE(channel);
  EXPECT_TRUE((*connection)->Close());
  EXPECT_TRUE(eventually([&] { return (*channel)->IsClosed(); }));
  std::this_thread::sleep_for(600ms);  // several reopen periods: nothing comes back
  EXPECT_FALSE((*channel)->QueueDeclare(testing::uniqueQueue(), false, true, false, {}));
}

TEST(Channel, ReopensAfterTheBrokerClosesItAndConsumesAgain) {
  auto& broker = Broker::Shared();
  const auto queue = testing::uniqueQueue();
  Requester requester("127.0.0.1", broker.port());
  auto connection = Dial(broker.url(), quickDial());
  ASSERT_TRUE(connection);
  auto channel = (*connection)->Channel();
  ASSERT_TRUE(channel);
  ASSERT_TRUE((*channel)->QueueDeclare(queue, false, false, false, {{"x-queue-type", "classic"}}));
  auto deliveries = (*channel)->Consume(queue, "c", false, false, false, {});
  requester.send(queue, "first");
  auto first = deliveries.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "first");
  EXPECT_TRUE(first->Ack(false));

  // An inequivalent declaration makes the broker close the channel (not the connection).
  auto declared = (*channel)->QueueDeclare(queue, true, false, false, {});
  ASSERT_FALSE(declared);
  EXPECT_TRUE(declared.error().text().starts_with(R"(Exception (406) Reason: "PRECONDITION_FAILED)"))
      << declared.error().text();
  EXPECT_FALSE((*channel)->IsClosed());

  requester.send(queue, "second");
  auto second = deliveries.Next();  // through the same stream, on a new channel
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "second");
  EXPECT_TRUE(second->Ack(false));
  EXPECT_FALSE(first->Ack(false)) << "the first channel is gone";

  EXPECT_TRUE((*channel)->Close());
  EXPECT_FALSE(deliveries.Next()) << "the stream ends once the program closed the channel";
  requester.deleteQueue(queue);
}

}  // namespace
}  // namespace ombrix::bus
