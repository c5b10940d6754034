// The doctor's real seams against real servers on loopback: a throw-away broker with and without
// the queues' consumers, a throw-away cupsd with and without the printer's queue, and the back
// office's stand-in up, down and with a certificate that does not verify.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "backoffice/curl_doer.hpp"
#include "bus/amqp.hpp"
#include "bus/server.hpp"
#include "bus/requester.hpp"
#include "bus/served.hpp"
#include "core/device.hpp"
#include "doctor/doctor.hpp"
#include "support/backoffice_standin.hpp"
#include "support/broker.hpp"
#include "support/cups_server.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::doctor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::Broker;

// A port on which nothing listens: the stand-in's, after it is gone.
int closedPort() {
  // The return value is read before `gone` is destroyed, so the caller gets the number of a port
  // whose listener has already stopped.
  testing::BackofficeStandin gone;
  return gone.port();
}

// Three queues show the three answers: one with a running server as its consumer, one declared
// with no consumer, and one never declared. A missing queue is a result with `exists` false, not
// an error of the whole call.
TEST(InspectBroker, ConsumersPerQueueByPassiveDeclaration) {
  Broker& broker = Broker::Shared();
  const std::string served = testing::uniqueQueue("-served"), idle = testing::uniqueQueue("-idle"),
                    missing = testing::uniqueQueue("-missing");
  // Held in the test's outer scope, so that the queue still has its one consumer in both rounds
  // below.
  auto server = testing::startServer(broker.url(), served, core::Action);
  ASSERT_TRUE(server);
  {
    // This connection is closed before the inspection starts, so the idle queue has to outlive the
    // connection that declared it.
    auto connection = bus::Dial(broker.url(), testing::quickDial());
    ASSERT_TRUE(connection);
    auto channel = (*connection)->Channel();
    ASSERT_TRUE(channel);
    ASSERT_TRUE((*channel)->QueueDeclare(idle, true, false, false, {}));
    (void)(*connection)->Close();
  }
  for (int round = 0; round < 2; ++round) {  // the second round finds what the first did: nothing made
    // The missing queue is asked for in the middle on purpose: in AMQP a failed passive
    // declaration closes its channel, and the idle queue after it must still be found. Results
    // come back in the order of the names given.
    auto states = InspectBroker(broker.url(), {served, missing, idle});
    ASSERT_TRUE(states) << states.error().text();
    ASSERT_EQ(states->size(), 3u);
    EXPECT_EQ((*states)[0].name, served);
    EXPECT_TRUE((*states)[0].exists);
    EXPECT_EQ((*states)[0].consumers, 1u);
    EXPECT_FALSE((*states)[1].exists);
    EXPECT_TRUE((*states)[2].exists);
    EXPECT_EQ((*states)[2].consumers, 0u);
  }
}

// The type of each existing queue, as the broker answers the service's own declaration of it.
TEST(InspectBroker, TellsTheTypeTheBrokerHasForEachQueue) {
  Broker& broker = Broker::Shared();
  const std::string classic = testing::uniqueQueue("-classic"), quorum = testing::uniqueQueue("-quorum"),
                    bare = testing::uniqueQueue("-bare-quorum");
  auto connection = bus::Dial(broker.url(), testing::quickDial());
  ASSERT_TRUE(connection);
  auto channel = (*connection)->Channel();
  ASSERT_TRUE(channel);
  // ASSERT_TRUE returns from the lambda alone: after a failed declaration the test is marked
  // failed but carries on.
  auto declare = [&](const std::string& name, const bus::Table& args) {
    ASSERT_TRUE((*channel)->QueueDeclare(name, true, false, false, args));
  };
  declare(classic, bus::QueueArguments(false));
  declare(quorum, bus::QueueArguments(true));
  // An operator's, without the service's other arguments: neither of the service's declarations fits.
  declare(bare, {{"x-queue-type", "quorum"}});
  // The expected types are the same for both values of `asQuorum`: the flag must not change what
  // is reported. nullopt means the queue is there but its type could not be told.
  struct Case {
    bool asQuorum;
    std::optional<std::string> classicType, quorumType, bareType;
  } cases[] = {{false, "classic", "quorum", std::nullopt}, {true, "classic", "quorum", std::nullopt}};
  for (const auto& c : cases) {
    auto states = InspectBroker(broker.url(), {classic, quorum, bare}, c.asQuorum);
    ASSERT_TRUE(states) << states.error().text();
    ASSERT_EQ(states->size(), 3u);
    EXPECT_EQ((*states)[0].type, c.classicType) << c.asQuorum;
    EXPECT_EQ((*states)[1].type, c.quorumType) << c.asQuorum << (*states)[1].refused;
    EXPECT_EQ((*states)[2].type, c.bareType) << c.asQuorum;
    // With both declarations refused, the type stays unset and the broker's own words are kept in
    // `refused`.
    EXPECT_THAT((*states)[2].refused, HasSubstr("PRECONDITION_FAILED - inequivalent arg")) << c.asQuorum;
  }
  // The broker is shared, so the queues are deleted by name here. An ASSERT that fails earlier
  // skips this, and the unique names then keep the leftovers from clashing.
  testing::Requester cleanup("127.0.0.1", broker.port());
  for (const auto& name : {classic, quorum, bare}) cleanup.deleteQueue(name);
}

// Two ways to fail: the broker refuses the login, or nothing listens on the port. The password is
// part of both URLs, so an error text that quoted the URL would show it.
TEST(InspectBroker, ALoginThatFailsIsAnErrorWithoutThePassword) {
  Broker& broker = Broker::Shared();
  const std::string password = "not-the-password-9f3";
  struct Case {
    std::string url;
    std::string says;
  };
  const Case cases[] = {
      {broker.url("guest", password), "ACCESS_REFUSED"},
      {"amqp://guest:" + password + "@127.0.0.1:" + std::to_string(closedPort()) + "/", "socket"},
  };
  for (const auto& c : cases) {
    // A failure must also come within kNetworkLimit. The steady clock keeps a change of the system
    // time out of the measurement.
    auto start = std::chrono::steady_clock::now();
    auto states = InspectBroker(c.url, {"any"});
    ASSERT_FALSE(states) << c.says;
    EXPECT_THAT(states.error().text(), HasSubstr(c.says));
    EXPECT_THAT(states.error().text(), ::testing::Not(HasSubstr(password)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kNetworkLimit);
  }
}

TEST(InspectBroker, TlsVerifiesTheBrokersCertificate) {
  Broker& broker = Broker::Shared();
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied because setenv may invalidate the pointer getenv returned. Afterwards `old` only tells
  // whether the variable was set.
  const std::string saved = old ? old : "";
  struct Case {
    fs::path ca;
    std::string host;
    bool logsIn;
  };
  // One case passes, and each of the others changes one thing: first the CA, then the host name.
  const Case cases[] = {{broker.caFile(), "localhost", true},
                        {broker.otherCaFile(), "localhost", false},
                        {broker.caFile(), "127.0.0.1", false}};  // the certificate names localhost only
  for (const auto& c : cases) {
    ::setenv("SSL_CERT_FILE", c.ca.c_str(), 1);
    // The queue is never declared, which is no error, so has_value() tells only whether the
    // connection and login worked.
    auto states = InspectBroker(broker.tlsUrl(c.host), {testing::uniqueQueue()});
    EXPECT_EQ(states.has_value(), c.logsIn) << c.ca << " " << c.host << ": "
                                            << (states ? "" : states.error().text());
  }
  // Reached even after a failed case, since the loop uses EXPECT. A variable that was unset is
  // removed again, not left empty.
  if (old) ::setenv("SSL_CERT_FILE", saved.c_str(), 1); else ::unsetenv("SSL_CERT_FILE");
}

// The result has two layers: the outer one tells whether the spooler could be asked, the inner one
// whether it has the queue. An unknown name is therefore a success holding nothing.
TEST(LookUpSpoolerQueue, AQueueOfTheThrowAwayCupsd) {
  testing::CupsServer cups;
  const fs::path out = cups.addRawQueue("0dd4-0205");
  auto queue = LookUpSpoolerQueue("0dd4-0205");
  ASSERT_TRUE(queue) << queue.error().text();
  ASSERT_TRUE(*queue);
  EXPECT_TRUE((*queue)->enabled);
  EXPECT_TRUE((*queue)->accepting);
  EXPECT_TRUE((*queue)->raw);
  EXPECT_EQ((*queue)->deviceUri, "capture:" + out.string());

  auto none = LookUpSpoolerQueue("0fe0-0100");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
}

// The back-office check with the real HTTP transport.
class BackofficeCheck : public ::testing::Test {
 protected:
  // Writes the configuration, runs the configuration check and then the back-office check on one
  // report, and returns the second entry. The URL goes into both the environment and .env, so the
  // two sources agree.
  Check check(const std::string& url, const std::string& caFile = "") {
    ::setenv("OMBRIX_CORE_API_URL", url.c_str(), 1);
    dir.write(".env", "OMBRIX_CORE_API_URL=" + url + "\n");
    dir.write("ombrix.conf", "OMBRIX_IDENTIFIER=\nOMBRIX_ACTIVATION_CODE=\nOMBRIX_OMBRIX_ID=0\n"
                             "OMBRIX_CONNECTION_STRING=\nOMBRIX_PERIPHERALS=\nOMBRIX_TOKEN=\n");
    Seams seams;
    backoffice::TransportSettings transport;
    transport.connectTimeout = transport.totalTimeout = kNetworkLimit;
    transport.caFile = caFile;
    seams.http = std::make_shared<backoffice::CurlRequestDoer>(transport);
    Doctor doctor(seams, dir.path());
    Report report;
    doctor.checkConfiguration(report);
    doctor.checkBackoffice(report);
    // The index below relies on one entry from each check. ADD_FAILURE is used because FAIL cannot
    // return from a function that has a result.
    if (report.checks().size() != 2) {
      ADD_FAILURE() << report.text();
      return {};
    }
    return report.checks()[1];
  }
  testing::TempDir dir;
};

TEST_F(BackofficeCheck, UpDownAndUntrusted) {
  auto certs = testing::makeTestCertificates();
  testing::BackofficeStandin plain;
  testing::BackofficeStandin tls(certs->certFile, certs->keyFile);
  struct Case {
    std::string name, url, caFile;
    Level level;
    std::string says;
  };
  // A 404 counts as up, because the server did answer. The last two cases use the same server and
  // URL and differ only in the CA file, so the certificate alone decides between them.
  const Case cases[] = {
      {"up", plain.url() + "/core/api", "", Level::Ok, "answers (HTTP 404)"},
      {"down", "http://127.0.0.1:" + std::to_string(closedPort()) + "/core/api", "", Level::Fail, "Couldn't connect"},
      {"untrusted", tls.url() + "/core/api", "", Level::Fail, "certificate"},
      {"trusted", tls.url() + "/core/api", certs->caFile.string(), Level::Ok, "answers (HTTP 404)"},
  };
  for (const auto& c : cases) {
    auto got = check(c.url, c.caFile);
    EXPECT_EQ(got.level, c.level) << c.name << ": " << got.detail;
    EXPECT_THAT(got.detail, HasSubstr(c.says)) << c.name;
  }
}

}  // namespace
}  // namespace ombrix::doctor
