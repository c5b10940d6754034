// "health" on the box's own queue, end to end: the real service, paired, beside a broker of its
// own and a throw-away cupsd holding its printer's raw queue; real lpr, or a slow stand-in before
// it. In a network namespace of its own (loopback only).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "bus/requester.hpp"
#include "support/broker.hpp"
#include "support/child.hpp"
#include "support/cups_server.hpp"
#include "support/path_scripts.hpp"
#include "support/temp_dir.hpp"
#include "tools/request.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

constexpr const char* kPassword = "box42-pw-3f9d21";
constexpr const char* kToken = "tok-42-e7a0c5b1";

class Health : public ::testing::Test {
 protected:
  void SetUp() override {
    broker = testing::Broker::Start(brokerDir / "broker");
    broker->addUser("box42", kPassword);
    captured = cups.addRawQueue("0dd4-0205");
    scripts.add("ping", "printf '1 packets transmitted, 1 received, 0%% packet loss, time 0ms\\n'\n");
    fs::create_directory(dir / "work");
    dir.write("work/.env", "OMBRIX_CORE_API_URL=http://127.0.0.1:9/core/api\n");
    dir.write("work/ombrix.conf", "OMBRIX_IDENTIFIER=dev-42\nOMBRIX_ACTIVATION_CODE=B92-A7N\nOMBRIX_OMBRIX_ID=42\n"
                                  "OMBRIX_CONNECTION_STRING=" + connection() +
                                      "\nOMBRIX_PERIPHERALS=0dd40205\nOMBRIX_TOKEN=" + kToken + "\n");
  }

  std::string connection() const { return broker->url("box42", kPassword); }

  std::unique_ptr<testing::Child> start() {
    auto service = std::make_unique<testing::Child>(testing::ChildOptions{
        {OMBRIX_BINARY, "-v"}, dir / "work", {{"PATH", scripts.isolatedPath()}, {"OMBRIX_PROBE_HOST", "probe.test"}},
        dir / "service"});
    EXPECT_TRUE(service->waitForOutput("Open queue: 42-main\n", 30s)) << service->output();
    EXPECT_TRUE(service->waitForOutput("Open queue: 42-0dd4-0205\n", 30s)) << service->output();
    return service;
  }

  std::string request(const std::string& queue, const std::string& body, std::chrono::milliseconds timeout = 10s) {
    auto reply = tools::request(connection(), queue, body, timeout);
    return reply ? *reply : "<" + reply.error().text() + ">";
  }

  // "health" with its content type; the body holds no secret.
  json health() {
    testing::Requester requester("127.0.0.1", broker->port());
    requester.send("42-main", "health", "h-" + std::to_string(++asked));
    auto reply = requester.receive(10s);
    EXPECT_TRUE(reply);
    if (!reply) return json();
    EXPECT_EQ(reply->contentType, "application/json");
    EXPECT_LE(reply->body.size(), 8192u);
    for (const std::string& secret : {std::string(kPassword), std::string(kToken), connection()})
      EXPECT_THAT(reply->body, Not(HasSubstr(secret)));
    return json::parse(reply->body);
  }

  static const json& queue(const json& answer, const std::string& name) {
    for (const auto& q : answer["queues"])
      if (q["name"] == name) return q;
    static const json none;
    ADD_FAILURE() << "no queue " << name << " in " << answer.dump();
    return none;
  }

  testing::TempDir brokerDir;
  std::unique_ptr<testing::Broker> broker;
  testing::CupsServer cups;
  fs::path captured;
  testing::PathScripts scripts;
  testing::TempDir dir;
  int asked = 0;
};

TEST_F(Health, NamesThePrinterWhoseSpoolerQueueWentAndTheOtherAnswersStayAsTheyWere) {
  auto service = start();
  EXPECT_EQ(request("42-0dd4-0205", "receipt-1"), "OK");
  EXPECT_EQ(testing::CupsServer::waitForJobs(captured, 1), (std::vector<std::string>{"receipt-1"}));

  json served = health();
  EXPECT_EQ(served["id"], 42);
  EXPECT_EQ(served["queue_type"], "classic") << "OMBRIX_QUEUE_TYPE unset";
  EXPECT_EQ(served["version"], "v0.1.1");
  EXPECT_GE(served["uptime_s"].get<long>(), 0);
  EXPECT_TRUE(served["disk_free_bytes"].is_number()) << served;
  EXPECT_TRUE(served["rss_bytes"].is_number()) << served;
  EXPECT_EQ(queue(served, "42-main")["state"], "served");
  EXPECT_EQ(queue(served, "42-0dd4-0205")["state"], "served");
  EXPECT_EQ(queue(served, "42-0dd4-0205")["handled"], 1);
  EXPECT_EQ(queue(served, "42-0dd4-0205")["failed"], 0);
  ASSERT_EQ(served["peripherals"].size(), 1u) << served;
  const json& printer = served["peripherals"][0];
  EXPECT_EQ(printer["key"], "0dd40205");
  EXPECT_EQ(printer["kind"], "printer");
  EXPECT_EQ(printer["present"], false) << "no such USB device here";
  EXPECT_EQ(printer["spooler_queue"]["exists"], true) << printer;
  EXPECT_EQ(printer["spooler_queue"]["enabled"], true);
  EXPECT_EQ(printer["spooler_queue"]["accepting"], true);
  EXPECT_EQ(printer["spooler_queue"]["raw"], true);

  testing::TempDir lpadminOut;
  testing::Child removed({{"/usr/sbin/lpadmin", "-x", "0dd4-0205"}, {}, {}, lpadminOut.path()});
  ASSERT_EQ(removed.wait(30s), 0) << removed.output();

  json gone = health();
  EXPECT_EQ(gone["ok"], false);
  EXPECT_EQ(gone["peripherals"][0]["spooler_queue"], json::parse(R"({"exists":false})")) << gone;
  // The other answers are those of before: "version", and a print the spooler refuses.
  testing::Requester requester("127.0.0.1", broker->port());
  requester.send("42-main", "version", "v-1");
  auto version = requester.receive(10s);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->body, "v0.1.1\n");
  EXPECT_EQ(version->contentType, "text/plain");
  EXPECT_EQ(request("42-main", "open"), "unknown action");
  EXPECT_EQ(request("42-0dd4-0205", "receipt-2"), "ERROR");

  json counted = health();
  const json& main = queue(counted, "42-main");
  EXPECT_EQ(main["handled"], 4);  // two "health", "version", "open"; this one is counted once answered
  EXPECT_EQ(main["failed"], 1);
  EXPECT_EQ(main["last_failure"], "unknown action");
  EXPECT_EQ(queue(counted, "42-0dd4-0205")["failed"], 1);
  EXPECT_TRUE(queue(counted, "42-0dd4-0205")["last_failure_at"].is_string()) << counted;
  // Every request to the device queue is logged, "health" as well.
  EXPECT_THAT(service->output(), HasSubstr(" health\n"));
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(20s), 0);
}

TEST_F(Health, IsAnsweredWhileAPrintIsInHand) {
  // lpr says it started, then takes 10 s before the real one hands the job over.
  scripts.add("lpr", "touch \"$(dirname \"$0\")/printing\"; sleep 10; exec /usr/bin/lpr \"$@\"\n");
  auto service = start();
  auto print = std::async(std::launch::async, [&] { return request("42-0dd4-0205", "slow receipt", 30s); });
  const auto printing = scripts.dir() / "printing";
  for (int i = 0; i < 200 && !fs::exists(printing); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(printing)) << service->output();

  const auto sent = std::chrono::steady_clock::now();
  auto reply = tools::request(connection(), "42-main", "health", 1s);
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_LT(took, 1s);
  const json answer = json::parse(*reply);
  EXPECT_EQ(answer["peripherals"][0]["spooler_queue"]["exists"], true) << answer;
  EXPECT_EQ(queue(answer, "42-0dd4-0205")["handled"], 0) << "the print is still in hand";

  EXPECT_EQ(print.get(), "OK");
  EXPECT_EQ(testing::CupsServer::waitForJobs(captured, 1), (std::vector<std::string>{"slow receipt"}));
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(20s), 0);
}

}  // namespace
}  // namespace ombrix
