// amqps against the fixture broker's TLS listener, whose certificate (for "localhost") comes
// from a private CA: trusted only when SSL_CERT_FILE names that CA.
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/device.hpp"
#include "served.hpp"
#include "bus/server.hpp"
#include "requester.hpp"
#include "support/broker.hpp"
#include "support/captured_log.hpp"
#include "test_names.hpp"

namespace ombrix::bus {
namespace {

using testing::Broker;

TEST(Tls, ServesWhenTheBrokerCertificateIsTrusted) {
  auto& broker = Broker::Shared();
  ::setenv("SSL_CERT_FILE", broker.caFile().c_str(), 1);
  // Capture starts before the server does, so a refused connection can be explained by the last
  // logged line in the assertion below.
  testing::CapturedLog log;
  const auto queue = testing::uniqueQueue();
  auto server = testing::startServer(broker.tlsUrl("localhost"), queue, core::Action);
  ASSERT_TRUE(server) << (log.messages().empty() ? "" : log.messages().back());
  // The requester is given a host and port, not the TLS URL, so the certificate check under test
  // is the server's.
  testing::Requester requester("127.0.0.1", broker.port());
  requester.send(queue, "version", "tls");
  auto reply = requester.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "v0.1.1\n");
  // The server is let go before its queue is deleted.
  server.reset();
  requester.deleteQueue(queue);
}

TEST(Tls, RefusesAnUntrustedCertificateOrAnotherHostName) {
  auto& broker = Broker::Shared();
  struct Case {
    std::filesystem::path ca;
    std::string host;
  };
  // Each case breaks one condition: the first has the right host but another CA, the second the
  // right CA but a host the certificate doesn't name.
  const Case cases[] = {{broker.otherCaFile(), "localhost"}, {broker.caFile(), "127.0.0.1"}};
  for (const auto& c : cases) {
    ::setenv("SSL_CERT_FILE", c.ca.c_str(), 1);
    testing::CapturedLog log;
    EXPECT_FALSE(testing::startServer(broker.tlsUrl(c.host), testing::uniqueQueue(), core::Action)) << c.host;
    auto lines = log.messages();
    // Must be fatal: the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u) << c.host;
    EXPECT_TRUE(lines[0].starts_with("Failed to connect to RabbitMQ: ")) << lines[0];
    // The logged failure must not reveal the URL's credentials.
    EXPECT_EQ(lines[0].find("guest:guest"), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace ombrix::bus
