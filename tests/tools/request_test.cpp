// ombrix-request as a technician runs it: against a served queue, a queue nobody serves, and
// without a connection string.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "bus/served.hpp"
#include "bus/server.hpp"
#include "support/broker.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;

struct Run {
  std::optional<int> status;
  std::string out, err;
};

Run runTool(const testing::TempDir& dir, std::vector<std::string> args, std::map<std::string, std::string> env) {
  args.insert(args.begin(), OMBRIX_REQUEST_BINARY);
  env.emplace("OMBRIX_CONNECTION_STRING", "");
  testing::Child child({args, dir.path(), env, dir / "run"});
  Run r;
  r.status = child.wait(30s);
  r.out = child.out();
  r.err = child.err();
  return r;
}

TEST(RequestTool, AsksAServedQueueAndSaysWhenNobodyAnswers) {
  auto& broker = testing::Broker::Shared();
  const std::string queue = "request-tool-" + std::to_string(::getpid());
  auto server = testing::startServer(broker.url(), queue, [](const std::string& r) {
    return bus::Reply{"got " + std::to_string(r.size()) + " bytes", std::nullopt};
  });
  ASSERT_NE(server, nullptr);
  testing::TempDir dir;

  // The connection string from the environment, the request from an argument.
  auto r = runTool(dir, {queue, "status"}, {{"OMBRIX_CONNECTION_STRING", broker.url()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "got 6 bytes\n");

  // From ombrix.conf in the working directory, the request from a file with every byte value.
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  dir.write("job.bin", bytes);
  dir.write("ombrix.conf", "OMBRIX_CONNECTION_STRING=" + broker.url() + "\n");
  r = runTool(dir, {queue, "-f", (dir / "job.bin").string()}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "got 256 bytes\n");
}

// Published with `mandatory` and confirms: a request no queue takes, or one the broker refuses,
// is said to be so at once; one a queue took but nobody answers times out.
TEST(RequestTool, SaysWhetherTheBrokerTookTheRequest) {
  auto& broker = testing::Broker::Shared();
  const std::string queue = "request-tool-unserved-" + std::to_string(::getpid());
  // The test's own queues, gone with its connection: one that keeps what it is given, one full.
  auto connection = bus::Dial(broker.url());
  ASSERT_TRUE(connection);
  auto channel = (*connection)->Channel();
  ASSERT_TRUE(channel);
  ASSERT_TRUE((*channel)->QueueDeclare(queue, false, false, true, {}));
  ASSERT_TRUE((*channel)->QueueDeclare(queue + "-full", false, false, true,
                                       {{"x-max-length", 0}, {"x-overflow", "reject-publish"}}));
  testing::TempDir dir;
  const std::map<std::string, std::string> env{{"OMBRIX_CONNECTION_STRING", broker.url()}};
  struct Case {
    std::string queue;
    std::string error;
  } cases[] = {
      {queue, "timed out"},
      {queue + "-nobody", "the queue " + queue + "-nobody is not available at the broker: Exception (312) Reason: \"NO_ROUTE\""},
      {queue + "-full", "the broker did not confirm the request: it refused it (basic.nack)"},
  };
  for (const auto& c : cases) {
    auto r = runTool(dir, {"-t", "1", c.queue, "version"}, env);
    EXPECT_EQ(r.status, 1) << c.queue;
    EXPECT_EQ(r.err, "ombrix-request: " + c.queue + ": " + c.error + "\n");
  }
}

TEST(RequestTool, FailuresSayWhyAndNeverShowThePassword) {
  testing::TempDir dir;
  auto r = runTool(dir, {"42-main", "version"}, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, ::testing::HasSubstr("no connection string"));

  r = runTool(dir, {"42-main", "version"}, {{"OMBRIX_CONNECTION_STRING", "amqp://guest:s3cret@127.0.0.1:1/"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("ombrix-request: 42-main: "));
  EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("s3cret")));

  r = runTool(dir, {}, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, ::testing::StartsWith("usage: ombrix-request"));
}

}  // namespace
}  // namespace ombrix
