// Provisioning's machine on its own, with every exchange a fake and the record in memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "core/provisioning.hpp"
#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::core {
namespace {

using ::testing::ElementsAre;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A record at some stage of provisioning.
config::Config box(std::string identifier, std::string code, std::string connection = "", std::string token = "",
                   std::int32_t id = 0) {
  config::Config c;
  c.Identifier = std::move(identifier);
  c.ActivationCode = std::move(code);
  c.ConnectionString = std::move(connection);
  c.Token = std::move(token);
  c.OmbrixId = id;
  return c;
}

// lpr stand-in: keeps each job's bytes.
class Jobs final : public platform::ProcessRunner {
 public:
  Result<platform::ProcessOutput> run(const std::string&, const std::vector<std::string>& args) override {
    printed.push_back(testing::readFile(args.back()));
    platform::ProcessOutput out;
    out.exitStatus = 0;
    return out;
  }
  std::vector<std::string> printed;
};

class ProvisioningTest : public ::testing::Test {
 protected:
  ProvisioningTest() : machine(seams(), record) {}

  ProvisioningSeams seams() {
    return ProvisioningSeams{
        .online = [this] {
          journal.push_back("probe");
          if (online.empty()) return true;
          bool o = online.front();
          online.pop_front();
          return o;
        },
        .registerOmbrix = [this](const config::Config&) -> Result<backoffice::OmbrixAutoRegisterResponse> {
          journal.push_back("register");
          return registerAnswer;
        },
        .pollConnectionString = [this](const config::Config& c) -> Result<std::optional<std::string>> {
          journal.push_back("poll " + c.ActivationCode);
          if (polls.empty()) return std::nullopt;
          auto answer = polls.front();
          polls.pop_front();
          if (!answer) return fail("POST: connection refused");
          if (answer->empty()) return std::nullopt;
          return *answer;
        },
        .fetchToken = [this](const config::Config&) -> Result<std::string> {
          journal.push_back("token");
          return token;
        },
        .reload = [this]() -> Status {
          journal.push_back("reload");
          return {};
        },
        .save = [this](const config::Config& next) -> Result<bool> {
          journal.push_back("save");
          // A line the file could not load is refused, as WriteConfig refuses it.
          if (next.ConnectionString.size() > 64 * 1024) return false;
          record = next;
          return true;
        },
        .status = [this](std::string_view text) { statuses.push_back(std::string(text)); },
    };
  }

  // Runs a pass to its end; the pauses it asked for, in order.
  std::vector<milliseconds> pass() {
    std::vector<milliseconds> pauses;
    machine.startPass();
    for (int i = 0; i < 100 && machine.passUnderWay(); ++i) {
      auto next = machine.step();
      if (!next) {
        failure = next.error();
        break;
      }
      if (next->pause > milliseconds::zero()) pauses.push_back(next->pause);
    }
    return pauses;
  }

  void usePrinter() {
    machine.usePrinter(peripheral::ReceiptPrinter({42, "0dd4", "0205", ""}, {.processes = &jobs, .printDir = dir.path()}));
  }

  testing::TempDir dir;
  testing::CapturedLog log;
  Jobs jobs;
  config::Config record;
  std::deque<bool> online;
  Result<backoffice::OmbrixAutoRegisterResponse> registerAnswer = backoffice::OmbrixAutoRegisterResponse{"CODE-1", "dev-1", 42};
  std::deque<std::optional<std::string>> polls;  // none: the poll fails
  std::string token = "tok";
  std::vector<std::string> journal;
  std::vector<std::string> statuses;
  std::optional<Error> failure;
  Provisioning machine;
};

TEST(Stage, IsReadFromTheRecord) {
  const std::pair<config::Config, Stage> cases[] = {
      {box("", ""), Stage::Unregistered},
      {box("dev-1", "C"), Stage::Registered},
      {box("dev-1", "C", "amqp://h/"), Stage::Paired},
      {box("dev-1", "C", "amqp://h/", "t"), Stage::Authorised},
      {box("", "", "amqp://h/", "t"), Stage::Unregistered},  // a new identity comes first
  };
  for (const auto& [record, stage] : cases) EXPECT_EQ(stageOf(record), stage) << nameOf(stage);
}

// Without a printer a new box is registered and goes no further: each step probes once, the
// activation once more.
TEST_F(ProvisioningTest, ANewBoxWithoutAPrinterIsRegisteredAndWaitsForOne) {
  EXPECT_TRUE(pass().empty());
  EXPECT_THAT(journal, ElementsAre("probe", "probe", "probe", "register", "save", "probe", "probe"));
  EXPECT_EQ(machine.stage(), Stage::Registered);
  EXPECT_EQ(record.Identifier, "dev-1");
  EXPECT_EQ(record.OmbrixId, 42);
  EXPECT_EQ(machine.statusText(), "waiting for a receipt printer to print activation code CODE-1");
  EXPECT_FALSE(machine.passUnderWay());
  EXPECT_TRUE(log.messages().empty());
}

// With a printer one pass goes from Unregistered to Authorised: the code printed, the store
// polled every 10 s, each poll after a reload, then the token.
TEST_F(ProvisioningTest, WithAPrinterOnePassGoesAllTheWay) {
  usePrinter();
  polls = {"", "", "amqp://h/"};
  EXPECT_EQ(pass(), (std::vector<milliseconds>{seconds(10), seconds(10)}));
  EXPECT_EQ(machine.stage(), Stage::Authorised);
  EXPECT_EQ(record.ConnectionString, "amqp://h/");
  EXPECT_EQ(record.Token, "tok");
  ASSERT_EQ(jobs.printed.size(), 10u);
  EXPECT_EQ(jobs.printed[6], "CODE-1");
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "reload"), 3);
  EXPECT_THAT(statuses, ElementsAre("printing activation code CODE-1", "waiting for the store to attach code CODE-1",
                                    "waiting for the store to attach code CODE-1",
                                    "waiting for the store to attach code CODE-1"));
  EXPECT_FALSE(machine.statusText());
}

// A save that fails (here: a line the file could not load) waits like an empty answer.
TEST_F(ProvisioningTest, PollingWaitsTenSecondsAfterAnEmptyAnswerAndAfterAFailedSave) {
  record = box("dev-1", "C", "", "", 42);
  usePrinter();
  const std::string unsavable = "amqp://h/" + std::string(70 * 1024, 'x');
  polls = {"", unsavable, unsavable, "amqp://h/"};
  EXPECT_EQ(pass(), std::vector<milliseconds>(3, seconds(10)));
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "poll C"), 4);
  EXPECT_EQ(record.ConnectionString, "amqp://h/");
}

// Offline: "No internet connection" every 3 s, and nothing else until the probe answers; a
// network lost between two steps skips the later ones without a word.
TEST_F(ProvisioningTest, OfflineWaitsAndALostNetworkSkipsSteps) {
  online = {false, false, true, false};
  EXPECT_EQ(pass(), std::vector<milliseconds>(2, seconds(3)));
  EXPECT_THAT(log.messages(), ElementsAre("No internet connection", "No internet connection"));
  EXPECT_THAT(statuses, ElementsAre("waiting for the network", "waiting for the network"));
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "register"), 0);
  EXPECT_EQ(machine.stage(), Stage::Unregistered);
}

TEST_F(ProvisioningTest, FailuresOfTheExchanges) {
  // A registration without a code changes nothing and ends the pass quietly.
  registerAnswer = backoffice::OmbrixAutoRegisterResponse{"", "dev-1", 42};
  pass();
  EXPECT_EQ(machine.stage(), Stage::Unregistered);
  EXPECT_FALSE(failure);

  // An empty token is kept, and the box stays paired until the next pass.
  record = box("dev-1", "C", "amqp://h/");
  token = "";
  pass();
  EXPECT_EQ(machine.stage(), Stage::Paired);
  EXPECT_FALSE(failure);

  // A poll that fails ends provisioning with its error.
  record = box("dev-1", "C");
  usePrinter();
  polls = {std::nullopt};
  pass();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text(), "POST: connection refused");
  EXPECT_FALSE(machine.passUnderWay());
}

// A pass asked for while one is under way is the same pass.
TEST_F(ProvisioningTest, APassIsStartedOnce) {
  usePrinter();
  record = box("dev-1", "C");
  polls = {"", "amqp://h/"};
  machine.startPass();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(machine.step());
  auto firstPoll = machine.step();
  ASSERT_TRUE(firstPoll);
  EXPECT_EQ(firstPoll->pause, seconds(10));
  EXPECT_EQ(machine.stage(), Stage::AwaitingStore);
  machine.startPass();
  EXPECT_EQ(machine.stage(), Stage::AwaitingStore);
  ASSERT_TRUE(machine.step());
  EXPECT_EQ(machine.stage(), Stage::Paired);
  EXPECT_EQ(jobs.printed.size(), 10u) << "printed once";
}

}  // namespace
}  // namespace ombrix::core
