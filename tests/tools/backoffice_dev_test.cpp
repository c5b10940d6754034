// The development back office speaks what the service's client expects: a box registers, polls
// until the operator attaches its activation code, gets its connection string and token, and
// registers a peripheral with that token; the state survives a restart of the server.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "backoffice/exchanges.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using ombrix::testing::Child;
using ombrix::testing::readFile;
using ombrix::testing::TempDir;

class DevBackoffice : public ::testing::Test {
 protected:
  const std::string kBroker = "amqp://demo:pw@127.0.0.1:5999/%2f";

  // Starts the server on a free port; returns its API base URL.
  std::string start() {
    std::filesystem::remove(dir / "url");
    server = std::make_unique<Child>(ombrix::testing::ChildOptions{
        .argv = {OMBRIX_PYTHON3, OMBRIX_BACKOFFICE_DEV, "--port", "0", "--quiet", "--broker-url", kBroker, "--state",
                 (dir / "state.json").string(), "--url-file", (dir / "url").string()},
        .cwd = {},
        .env = {},
        .outputDir = dir / "server"});
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      if (std::filesystem::exists(dir / "url")) {
        std::string url = readFile(dir / "url");
        return url.substr(0, url.find('\n'));
      }
      if (server->wait(0ms)) break;
    }
    ADD_FAILURE() << "the dev server did not come up: " << server->err();
    return {};
  }

  // The operator action from a shell; returns its exit status and leaves its output in `attached`.
  int attach(const std::string& apiUrl, const std::string& code) {
    std::string origin = apiUrl.substr(0, apiUrl.find("/core/api"));
    Child op({.argv = {OMBRIX_PYTHON3, OMBRIX_BACKOFFICE_DEV, "attach", "--server", origin, code, "Shop 7"},
              .cwd = {},
              .env = {},
              .outputDir = dir / "attach"});
    auto status = op.wait(20s);
    attached = op.out() + op.err();
    return status.value_or(-1);
  }

  TempDir dir;
  std::unique_ptr<Child> server;
  std::string attached;
};

TEST_F(DevBackoffice, CarriesABoxThroughProvisioningAndPeripheralRegistration) {
  ombrix::config::Config config;
  config.CoreApiUrl = start();
  ASSERT_FALSE(config.CoreApiUrl.empty());

  auto registered = ombrix::backoffice::RegisterOmbrix(config);
  ASSERT_TRUE(registered) << registered.error().text();
  ASSERT_FALSE(registered->ActivationCode.empty());
  ASSERT_FALSE(registered->DeviceIdentifier.empty());
  config.Identifier = registered->DeviceIdentifier;
  config.OmbrixId = registered->OmbrixId;

  auto pending = ombrix::backoffice::PollingConnectionString(config);
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, std::nullopt);

  EXPECT_NE(attach(config.CoreApiUrl, "NOT-A-CODE"), 0) << attached;
  ASSERT_EQ(attach(config.CoreApiUrl, registered->ActivationCode), 0) << attached;
  auto connection = ombrix::backoffice::PollingConnectionString(config).value();
  ASSERT_TRUE(connection);
  EXPECT_EQ(*connection, kBroker);
  config.ConnectionString = *connection;
  config.Token = ombrix::backoffice::OmbrixToken(config).value();
  ASSERT_FALSE(config.Token.empty());
  EXPECT_NE(attached.find(config.Token), std::string::npos) << "the operator is shown the token issued";

  const ombrix::backoffice::PeripheralRegistration printer{fmt::format("{}-0dd4-0205", config.OmbrixId),
                                                           "Custom - TG2480-H", "receipt_printer"};
  auto peripheral = ombrix::backoffice::RegisterPeripheral(config, printer);
  ASSERT_TRUE(peripheral) << peripheral.error().text();
  EXPECT_EQ(peripheral->Identifier, printer.identifier);
  EXPECT_EQ(peripheral->Type, "RECEIPT_PRINTER");
  EXPECT_GT(peripheral->OmbrixPeripheralId, 0);

  ombrix::config::Config stranger = config;
  stranger.Token = "guessed";
  EXPECT_FALSE(ombrix::backoffice::RegisterPeripheral(stranger, printer)) << "a wrong bearer token is refused (not JSON: an error)";

  // Restarted on the same state file, the server still knows the box and what it issued.
  server.reset();
  config.CoreApiUrl = start();
  auto again = ombrix::backoffice::PollingConnectionString(config).value();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kBroker);
  EXPECT_EQ(ombrix::backoffice::OmbrixToken(config).value(), config.Token);
  EXPECT_EQ(std::filesystem::status(dir / "state.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
      << "the state holds tokens and broker passwords";
}

TEST_F(DevBackoffice, UnknownBoxGetsNoConnectionString) {
  ombrix::config::Config config;
  config.CoreApiUrl = start();
  auto registered = ombrix::backoffice::RegisterOmbrix(config);
  ASSERT_TRUE(registered);
  ASSERT_EQ(attach(config.CoreApiUrl, registered->ActivationCode), 0) << attached;
  // Another box's id with a made-up identifier learns nothing.
  config.OmbrixId = registered->OmbrixId;
  config.Identifier = "made-up";
  auto polled = ombrix::backoffice::PollingConnectionString(config);
  ASSERT_TRUE(polled);
  EXPECT_EQ(*polled, std::nullopt);
}

}  // namespace
