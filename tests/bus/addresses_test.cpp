// One name for a cluster, with one address per node (a hosts entry of the test's own, in a mount
// and network namespace of its own: see CMakeLists.txt): the first node black-holed (its SYNs
// dropped), the second down (refused), the third a real broker.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <gtest/gtest.h>

#include "bus/server.hpp"
#include "core/device.hpp"
#include "requester.hpp"
#include "served.hpp"
#include "support/broker.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::bus {
namespace {

using namespace std::chrono_literals;

sockaddr_in address(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A listener that never accepts, its queue of one filled: the kernel drops every further SYN, as
// for a node cut off by the network.
struct BlackHole {
  BlackHole(const char* ip, int port) {
    auto a = address(ip, port);
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 0) != 0)
      ADD_FAILURE() << "cannot listen on " << ip;
    for (int& f : fillers) {
      f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  }
  ~BlackHole() {
    for (int f : fillers) ::close(f);
    ::close(listener);
  }
  int listener = -1;
  int fillers[2] = {-1, -1};
};

TEST(SeveralAddresses, ADialGoesOnPastABlackHoledAndARefusedAddress) {
  testing::TempDir dir;
  // Not 127.0.0.1: the resolver would sort the address of the name's own source first.
  ::setenv("BROKER_ALSO_ON", "127.0.0.4", 1);
  auto broker = testing::Broker::Start(dir / "broker");
  // localhost, which the broker's certificate names, with two addresses too: the first refused.
  dir.write("hosts", "127.0.0.2 cluster.test\n127.0.0.3 cluster.test\n127.0.0.4 cluster.test\n"
                     "127.0.0.3 localhost\n127.0.0.4 localhost\n");
  ASSERT_EQ(::mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0)
      << "run in a mount namespace of its own (unshare -m)";
  BlackHole hole("127.0.0.2", broker->port());
  const std::string url = "amqp://guest:guest@cluster.test:" + std::to_string(broker->port()) + "/";

  // Why the dial resolves the name itself: the library gives all addresses one deadline, and the
  // black-holed first one takes all of it.
  {
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    timeval timeout{1, 0};
    EXPECT_EQ(amqp_socket_open_noblock(socket, "cluster.test", broker->port(), &timeout), AMQP_STATUS_TIMEOUT);
    amqp_destroy_connection(conn);
  }

  DialSettings settings;
  settings.connectTimeout = 1s;
  const auto queue = "several-addresses-" + std::to_string(::getpid());
  auto server = testing::startServer(url, queue, core::Action, settings);
  ASSERT_NE(server, nullptr);
  testing::Requester requester("127.0.0.1", broker->port());
  requester.send(queue, "version", "one-name");
  auto reply = requester.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "v0.1.1\n");

  // TLS dialled by address: the certificate must still name the URL's host.
  ::setenv("SSL_CERT_FILE", broker->caFile().c_str(), 1);
  auto trusted = Dial(broker->tlsUrl("localhost"), settings);
  EXPECT_TRUE(trusted) << "the certificate names localhost: " << (trusted ? "" : trusted.error().text());
  auto other = Dial(broker->tlsUrl("cluster.test"), settings);
  ASSERT_FALSE(other) << "the certificate does not name cluster.test";
  EXPECT_FALSE(other.error().text().empty());

  // Every address out of reach: the dial fails (after a time-out per address) and says why.
  broker->stop();
  auto none = Dial(url, settings);
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().text().empty());
}

}  // namespace
}  // namespace ombrix::bus
