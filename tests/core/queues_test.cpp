// The served queues' starts and retries, with a clock that moves only when the test says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <future>
#include <mutex>
#include <set>

#include "core/device.hpp"
#include "core/queues.hpp"
#include "support/captured_log.hpp"

namespace ombrix::core {
namespace {

using namespace std::chrono_literals;

// Sleepers wait until the test has moved the time past their deadline.
class ManualClock final : public platform::Clock {
 public:
  std::chrono::system_clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return std::chrono::system_clock::time_point{} + elapsed_;
  }
  std::chrono::steady_clock::time_point steadyNow() override {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::time_point{} + elapsed_;
  }
  void sleepFor(std::chrono::milliseconds d) override {
    std::unique_lock lock(mutex_);
    const auto until = elapsed_ + d;
    ++sleeps_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return elapsed_ >= until || released_; });
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    elapsed_ += d;
    changed_.notify_all();
  }
  // Waits until `count` sleeps have begun; false after 10 s.
  bool awaitSleeps(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return sleeps_ >= count; });
  }
  // Every sleep ends now and later ones at once.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::milliseconds elapsed_{0};
  int sleeps_ = 0;
  bool released_ = false;
};

class QueuesTest : public ::testing::Test {
 protected:
  struct Attempt {
    std::chrono::milliseconds at;
    bool quiet;
  };

  ~QueuesTest() override {
    clock.release();
    queues.reset();
  }

  Result<std::unique_ptr<bus::Server>> start(const std::string& queue, bus::Handler action,
                                             const bus::ServerOptions& options) {
    std::unique_lock lock(mutex);
    ++begun;
    heldChanged.notify_all();
    heldChanged.wait(lock, [&] { return !held.contains(queue); });
    auto at = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch());
    attempts[queue].push_back({at, options.quiet});
    handlers[queue] = std::move(action);
    subscriptions[queue] = options.subscription;
    if (failures[queue] > 0) {
      --failures[queue];
      return fail(errors.contains(queue) ? errors[queue] : "Failed to connect to RabbitMQ: a socket error occurred");
    }
    return std::unique_ptr<bus::Server>();
  }
  std::vector<Attempt> attemptsOf(const std::string& queue) {
    std::lock_guard lock(mutex);
    return attempts[queue];
  }
  bool awaitState(const std::string& queue, Queues::State state) {
    for (int i = 0; i < 1000 && queues->state(queue) != state; ++i) std::this_thread::sleep_for(10ms);
    return queues->state(queue) == state;
  }

  testing::CapturedLog log;
  ManualClock clock;
  std::mutex mutex;
  std::map<std::string, int> failures;
  std::map<std::string, std::string> errors;  // a failing start's error, when not a refused connection
  std::map<std::string, std::vector<Attempt>> attempts;
  std::map<std::string, bus::Handler> handlers;
  std::map<std::string, std::function<void(const std::optional<Error>&)>> subscriptions;
  std::set<std::string> held;  // their starts wait until taken out
  int begun = 0;                // starts begun, held ones included
  std::condition_variable heldChanged;
  std::unique_ptr<Queues> queues = std::make_unique<Queues>(
      [this](const std::string&, const std::string& queue, bus::Handler action, const bus::ServerOptions& options) {
        return start(queue, std::move(action), options);
      },
      clock);
};

// A failed start is tried again every 5 seconds, quietly, until it is served; meanwhile an add of
// the same queue starts nothing more, and other queues are served on their own.
TEST_F(QueuesTest, AFailedStartIsRetriedEveryFiveSecondsUntilServed) {
  failures["42-main"] = 2;
  queues->serve("amqp://h/", "42-main", bus::Handler(Action));
  ASSERT_TRUE(clock.awaitSleeps(1));
  EXPECT_EQ(queues->state("42-main"), Queues::State::Retrying);
  queues->serve("amqp://h/", "42-main", bus::Handler(Action));

  peripheral::Peripheral printer;
  printer.SetDeviceLP(42, "0dd4", "0205", "");
  queues->serve("amqp://h/", "42-0dd4-0205", printer);
  EXPECT_TRUE(awaitState("42-0dd4-0205", Queues::State::Served));

  clock.advance(4999ms);
  clock.advance(1ms);
  ASSERT_TRUE(clock.awaitSleeps(2));
  EXPECT_EQ(queues->state("42-main"), Queues::State::Retrying);
  clock.advance(5s);
  ASSERT_TRUE(awaitState("42-main", Queues::State::Served));

  auto tried = attemptsOf("42-main");
  ASSERT_EQ(tried.size(), 3u);
  const std::pair<std::chrono::milliseconds, bool> expected[] = {{0s, false}, {5s, true}, {10s, true}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tried[i].at, expected[i].first) << i;
    EXPECT_EQ(tried[i].quiet, expected[i].second) << i;
  }
  EXPECT_EQ(attemptsOf("42-0dd4-0205").size(), 1u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(handlers["42-main"]("version").first, "v0.1.1\n");
}

// A queue the broker holds with another type: the start's own line (the real server's) comes
// once, and then, while the refusal lasts, again every minute with the setting that would match.
TEST_F(QueuesTest, AStartRefusedForTheQueueTypeIsSaidAgainEveryMinuteWithTheMatchingSetting) {
  const std::string refusal =
      "Failed to declare a queue: Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg 'x-queue-type' "
      "for queue '42-main' in vhost '/': received 'classic' but current is 'quorum'\"";
  failures["42-main"] = 26;  // refused for 130 s
  errors["42-main"] = refusal;
  queues->serve("amqp://h/", "42-main", bus::Handler(Action));
  for (int sleep = 1; sleep <= 26; ++sleep) {
    ASSERT_TRUE(clock.awaitSleeps(sleep));
    clock.advance(5s);
  }
  ASSERT_TRUE(awaitState("42-main", Queues::State::Served));
  const std::string hint = "Queue 42-main is a quorum queue at the broker: OMBRIX_QUEUE_TYPE=quorum would match it";
  EXPECT_EQ(log.messages(), (std::vector<std::string>{hint, refusal, hint, refusal, hint}));
}

TEST_F(QueuesTest, ARecordOfAnotherKindTakesOverTheQueue) {
  peripheral::Peripheral printer, drawer;
  printer.SetDeviceLP(42, "0fe0", "0100", "");
  drawer = printer;
  drawer.CanPrint = false;
  drawer.IsCashDrawer = true;
  queues->serve("amqp://h/", "42-0fe0-0100", printer);
  ASSERT_TRUE(awaitState("42-0fe0-0100", Queues::State::Served));
  EXPECT_TRUE(queues->holds("42-0fe0-0100", QueueKind::Printer));
  queues->serve("amqp://h/", "42-0fe0-0100", printer);
  EXPECT_TRUE(log.messages().empty());
  queues->serve("amqp://h/", "42-0fe0-0100", drawer);
  EXPECT_TRUE(queues->holds("42-0fe0-0100", QueueKind::CashDrawer));
  EXPECT_FALSE(queues->holds("42-0fe0-0100", QueueKind::Printer));
  queues->serve("amqp://h/", "42-0fe0-0100", printer);
  EXPECT_THAT(log.messages(), ::testing::ElementsAre("Queue 42-0fe0-0100 now serves a cash drawer",
                                                     "Queue 42-0fe0-0100 now serves a receipt printer"));
  EXPECT_EQ(attemptsOf("42-0fe0-0100").size(), 1u);
  EXPECT_FALSE(queues->state("42-main"));
}

// A served queue whose subscription has been missing for a minute is counted out of the served
// ones and named with its reason, until its server says it is back.
TEST_F(QueuesTest, AQueueWithoutASubscriptionIsNotCountedAsServed) {
  queues->serve("amqp://h/", "42-main", bus::Handler(Action));
  peripheral::Peripheral printer;
  printer.SetDeviceLP(42, "0dd4", "0205", "");
  queues->serve("amqp://h/", "42-0dd4-0205", printer);
  ASSERT_TRUE(awaitState("42-main", Queues::State::Served));
  ASSERT_TRUE(awaitState("42-0dd4-0205", Queues::State::Served));
  EXPECT_EQ(queues->served(), 2u);
  std::function<void(const std::optional<Error>&)> tell;
  {
    std::lock_guard lock(mutex);
    tell = subscriptions["42-0dd4-0205"];
  }
  ASSERT_TRUE(tell);
  tell(Error("Exception (404) Reason: \"NOT_FOUND\""));
  EXPECT_EQ(queues->served(), 1u);
  using Waiting = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(queues->waiting(), (Waiting{{"42-0dd4-0205", "Exception (404) Reason: \"NOT_FOUND\""}}));
  tell(std::nullopt);
  EXPECT_EQ(queues->served(), 2u);
  EXPECT_TRUE(queues->waiting().empty());
}

// A stop waits for a start under way (its server could take a request), not for a queue waiting
// to be started again; no queue is started after it.
TEST_F(QueuesTest, AStopWaitsForAStartUnderWayAndStartsNothingAfterIt) {
  failures["42-main"] = 1;
  queues->serve("amqp://h/", "42-main", bus::Handler(Action));
  ASSERT_TRUE(clock.awaitSleeps(1));
  {
    std::lock_guard lock(mutex);
    held.insert("42-0dd4-0205");
  }
  peripheral::Peripheral printer;
  printer.SetDeviceLP(42, "0dd4", "0205", "");
  queues->serve("amqp://h/", "42-0dd4-0205", printer);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(heldChanged.wait_for(lock, 10s, [&] { return begun == 2; }));
  }

  EXPECT_FALSE(queues->stop(std::chrono::steady_clock::now() + 200ms)) << "the start under way is waited for";
  auto stopped = std::async(std::launch::async, [&] { return queues->stop(std::chrono::steady_clock::now() + 10s); });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  {
    std::lock_guard lock(mutex);
    held.clear();
  }
  heldChanged.notify_all();
  EXPECT_TRUE(stopped.get());

  clock.advance(5s);  // the retry's time, were it still to come
  queues->serve("amqp://h/", "42-0fe0-0100", printer);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(attemptsOf("42-main").size(), 1u);
  EXPECT_TRUE(attemptsOf("42-0fe0-0100").empty());
  EXPECT_FALSE(queues->state("42-0fe0-0100"));
}

}  // namespace
}  // namespace ombrix::core
