// ombrix-doctor as an installer runs it, beside the real service: a paired working directory, a
// broker of its own, a throw-away cupsd with the printer's raw queue, the back office's stand-in
// and a stand-in ping. In a network namespace of its own (loopback only).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/backoffice_standin.hpp"
#include "support/broker.hpp"
#include "support/child.hpp"
#include "support/cups_server.hpp"
#include "support/path_scripts.hpp"
#include "support/temp_dir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPassword = "box42-pw-7c1e9a";
constexpr const char* kToken = "tok-42-b5d0f3e8";

struct Ran {
  int status = -1;
  std::string out;
};

class Doctor : public ::testing::Test {
 protected:
  void SetUp() override {
    broker = testing::Broker::Start(brokerDir / "broker");
    broker->addUser("box42", kPassword);
    cups.addRawQueue("0dd4-0205");
    scripts.add("ping", "printf '1 packets transmitted, 1 received, 0%% packet loss, time 0ms\\n'\n");
    fs::create_directory(dir / "work");
    dir.write("work/.env", "OMBRIX_CORE_API_URL=" + office.url() + "/core/api\n");
    dir.write("work/ombrix.conf", "OMBRIX_IDENTIFIER=dev-42\nOMBRIX_ACTIVATION_CODE=B92-A7N\nOMBRIX_OMBRIX_ID=42\n"
                                  "OMBRIX_CONNECTION_STRING=" + broker->url("box42", kPassword) +
                                      "\nOMBRIX_PERIPHERALS=0dd40205\nOMBRIX_TOKEN=" + kToken + "\n");
  }

  std::map<std::string, std::string> env() const {
    return {{"PATH", scripts.isolatedPath()}, {"OMBRIX_PROBE_HOST", "probe.test"}};
  }

  Ran doctor(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{OMBRIX_DOCTOR_BINARY, "-C", (dir / "work").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::TempDir output;
    testing::Child child({argv, {}, env(), output.path()});
    auto status = child.wait(60s);
    Ran ran{status.value_or(-1), child.out()};
    // Nothing it says, on either stream, ever holds the password or the token.
    for (const auto& text : {child.out(), child.err()}) {
      EXPECT_THAT(text, Not(HasSubstr(kPassword)));
      EXPECT_THAT(text, Not(HasSubstr(kToken)));
    }
    return ran;
  }

  std::set<std::string> listing() const {
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir / "work")) files.insert(entry.path().filename().string());
    return files;
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  testing::TempDir brokerDir;
  std::unique_ptr<testing::Broker> broker;
  testing::CupsServer cups;
  testing::PathScripts scripts;
  testing::BackofficeStandin office;
  testing::TempDir dir;
};

TEST_F(Doctor, OkBesideTheServingServiceThenNamesTheMissingQueueAndTheBrokerDown) {
  const std::string conf = dir.read("work/ombrix.conf");
  testing::Child service({{OMBRIX_BINARY, "-v"}, dir / "work", env(), dir / "service"});
  ASSERT_TRUE(service.waitForOutput("Open queue: 42-main", 30s)) << service.output();
  ASSERT_TRUE(service.waitForOutput("Open queue: 42-0dd4-0205", 30s)) << service.output();

  const auto before = listing();
  // Served: every line OK or WARN (the printer is not plugged in here; the clock may be unsynchronised).
  auto served = doctor();
  EXPECT_EQ(served.status, 0) << served.out;
  const auto found = lines(served.out);
  ASSERT_GE(found.size(), 7u) << served.out;
  for (const auto& line : found) EXPECT_TRUE(line.starts_with("OK ") || line.starts_with("WARN ")) << line;
  EXPECT_THAT(served.out, HasSubstr("OK   served queues: each has a consumer: 42-main, 42-0dd4-0205"));
  EXPECT_THAT(served.out, HasSubstr("OK   broker: logged in to amqp://***@127.0.0.1:"));
  EXPECT_THAT(served.out, HasSubstr("spooler queue 0dd4-0205 enabled, accepting, raw"));
  auto json = doctor({"--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(nlohmann::json::parse(json.out)["ok"], true) << json.out;

  // The printer's spooler queue goes.
  testing::TempDir lpadminOut;
  testing::Child removed({{"/usr/sbin/lpadmin", "-x", "0dd4-0205"}, {}, {}, lpadminOut.path()});
  ASSERT_EQ(removed.wait(30s), 0) << removed.output();
  auto noQueue = doctor();
  EXPECT_EQ(noQueue.status, 1) << noQueue.out;
  EXPECT_THAT(noQueue.out, HasSubstr("FAIL peripheral 0dd4:0205: absent; no spooler queue 0dd4-0205 -> Add a raw queue"));

  // The broker goes.
  broker->stop();
  auto down = doctor({"--json"});
  EXPECT_EQ(down.status, 1) << down.out;
  auto doc = nlohmann::json::parse(down.out);
  EXPECT_EQ(doc["ok"], false);
  bool named = false;
  for (const auto& check : doc["checks"])
    named = named || (check["check"] == "broker" && check["status"] == "FAIL");
  EXPECT_TRUE(named) << down.out;
  auto text = doctor();
  EXPECT_THAT(text.out, HasSubstr("FAIL broker: cannot log in to amqp://***@127.0.0.1:"));

  // It changed nothing: the files are those the service left, ombrix.conf as it was.
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(dir.read("work/ombrix.conf"), conf);
}

}  // namespace
}  // namespace ombrix
