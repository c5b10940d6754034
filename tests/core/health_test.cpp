// The "health" answer from a table of states, field by field; never a secret; never beyond 8 KiB.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/health.hpp"

namespace ombrix::core {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::system_clock;

constexpr const char* kConnection = "amqp://box42:pw-Zq81xK@broker.example:5671/shop";
constexpr const char* kPassword = "pw-Zq81xK";
constexpr const char* kToken = "tok-Rr7733-9fa1";

Clock::time_point at(int seconds) { return Clock::time_point{} + std::chrono::seconds(1'797'000'000 + seconds); }

HealthQueue served(std::string name) {
  HealthQueue q;
  q.name = std::move(name);
  q.state = HealthQueue::State::Served;
  return q;
}

HealthPeripheral printer(std::string key, Result<std::optional<checks::SpoolerQueue>> queue) {
  HealthPeripheral p;
  p.key = std::move(key);
  p.kind = HealthPeripheral::Kind::Printer;
  p.present = true;
  p.spoolerQueue = std::move(queue);
  return p;
}

// A paired box 42 serving its own queue, nothing wrong; each case changes it.
HealthState box() {
  HealthState s;
  s.version = "v0.1.1";
  s.ombrixId = 42;
  s.started = at(0);
  s.uptimeSeconds = 3725;
  s.clockSynchronised = true;
  s.queues = {served("42-main")};
  s.queues[0].counters = {7, 1, 2, "unknown action", at(3600)};
  s.freeBytes = 123456789;
  s.residentBytes = 4567890;
  s.secrets = {kConnection, kPassword, kToken};
  return s;
}

struct Case {
  std::string name;
  std::function<void(HealthState&)> change;
  std::function<void(const json&)> check;
};

TEST(HealthJson, FromATableOfStates) {
  const checks::SpoolerQueue good{true, true, true, std::string("usb://Acme/P9?serial=") + kToken, 3};
  const std::vector<Case> cases = {
      {"quorum queues",
       [](HealthState& s) { s.queueType = "quorum"; },
       [](const json& j) { EXPECT_EQ(j["queue_type"], "quorum"); }},
      {"no peripheral",
       [](HealthState&) {},
       [](const json& j) {
         EXPECT_EQ(j["ok"], true);
         EXPECT_EQ(j["version"], "v0.1.1");
         EXPECT_EQ(j["id"], 42);
         EXPECT_EQ(j["queue_type"], "classic");
         EXPECT_EQ(j["uptime_s"], 3725);
         EXPECT_EQ(j["started"], "2026-12-11T14:40:00Z");
         EXPECT_EQ(j["clock_synchronised"], true);
         EXPECT_EQ(j["disk_free_bytes"], 123456789);
         EXPECT_EQ(j["rss_bytes"], 4567890);
         EXPECT_EQ(j["peripherals"], json::array());
         EXPECT_EQ(j["queues"], json::parse(R"([{"name":"42-main","state":"served","ok":true,"handled":7,
             "from_memory":1,"failed":2,"last_failure":"unknown action","last_failure_at":"2026-12-11T15:40:00Z"}])"));
       }},
      {"a printer with its queue, and one without a spooler queue",
       [&](HealthState& s) {
         s.peripherals = {printer("0dd40205", std::optional(good)), printer("04b80202", std::optional<checks::SpoolerQueue>())};
       },
       [](const json& j) {
         EXPECT_EQ(j["ok"], false);
         EXPECT_EQ(j["peripherals"], json::parse(R"([
             {"key":"0dd40205","kind":"printer","present":true,"ok":true,
              "spooler_queue":{"exists":true,"enabled":true,"accepting":true,"raw":true,"jobs":3}},
             {"key":"04b80202","kind":"printer","present":true,"ok":false,"spooler_queue":{"exists":false}}])"));
       }},
      {"a stopped queue with a driver, of a printer unplugged",
       [&](HealthState& s) {
         auto p = printer("0dd40205", std::optional(checks::SpoolerQueue{false, true, false, "usb://x", 0}));
         p.present = false;
         s.peripherals = {p};
       },
       [](const json& j) {
         EXPECT_EQ(j["ok"], false);
         EXPECT_EQ(j["peripherals"][0], json::parse(R"({"key":"0dd40205","kind":"printer","present":false,"ok":false,
             "spooler_queue":{"exists":true,"enabled":false,"accepting":true,"raw":false,"jobs":0}})"));
       }},
      {"printers' ports: out of paper while printing, offline, in error, unknown, all well",
       [&](HealthState& s) {
         auto withPort = [&](std::string key, std::optional<checks::PortStatus> status, std::string reason) {
           auto p = printer(std::move(key), std::optional(good));
           p.port = HealthPort{status, status ? std::optional<std::int64_t>(12) : std::nullopt, at(60), std::move(reason)};
           return p;
         };
         s.peripherals = {
             withPort("04b80202", checks::PortStatus{.paperEmpty = true, .online = true, .error = false},
                      "no printer node: the spooler is printing"),
             withPort("04b80203", checks::PortStatus{.paperEmpty = false, .online = false, .error = false}, ""),
             withPort("04b80204", checks::PortStatus{.paperEmpty = false, .online = true, .error = true}, ""),
             withPort("04b80205", std::nullopt, std::string("open /dev/usb/lp0: Permission denied ") + kToken),
             withPort("04b80206", checks::PortStatus{.paperEmpty = false, .online = true, .error = false}, ""),
         };
       },
       [](const json& j) {
         EXPECT_EQ(j["ok"], false);
         const std::string queue = R"("spooler_queue":{"exists":true,"enabled":true,"accepting":true,"raw":true,"jobs":3})";
         EXPECT_EQ(j["peripherals"], json::parse(std::string("[") +
             R"({"key":"04b80202","kind":"printer","present":true,"ok":false,)" + queue +
             R"(,"paper":"empty","online":true,"error":false,"status_changed_at":"2026-12-11T14:41:00Z",
                 "status_age_s":12,"status_reason":"no printer node: the spooler is printing"},)" +
             R"({"key":"04b80203","kind":"printer","present":true,"ok":false,)" + queue +
             R"(,"paper":"ok","online":false,"error":false,"status_changed_at":"2026-12-11T14:41:00Z","status_age_s":12},)" +
             R"({"key":"04b80204","kind":"printer","present":true,"ok":false,)" + queue +
             R"(,"paper":"ok","online":true,"error":true,"status_changed_at":"2026-12-11T14:41:00Z","status_age_s":12},)" +
             // A status that cannot be told says so, and why; it does not count against the printer.
             R"({"key":"04b80205","kind":"printer","present":true,"ok":true,)" + queue +
             R"(,"paper":"unknown","online":"unknown","error":"unknown","status_changed_at":"2026-12-11T14:41:00Z",
                 "status_reason":"open /dev/usb/lp0: Permission denied ***"},)" +
             R"({"key":"04b80206","kind":"printer","present":true,"ok":true,)" + queue +
             R"(,"paper":"ok","online":true,"error":false,"status_changed_at":"2026-12-11T14:41:00Z","status_age_s":12}])"));
       }},
      {"a waiting queue with its reason",
       [](HealthState& s) {
         auto q = served("42-0fe0-0100");
         q.state = HealthQueue::State::Waiting;
         q.reason = std::string("Exception (403) ACCESS_REFUSED - login to ") + kConnection + " refused";
         q.waitingSeconds = 3600;
         s.queues.push_back(q);
         s.queues.push_back(served("42-0dd4-0205"));
         s.queues.back().state = HealthQueue::State::Starting;
       },
       [](const json& j) {
         EXPECT_EQ(j["ok"], false);
         ASSERT_EQ(j["queues"].size(), 3u);
         EXPECT_EQ(j["queues"][1], json::parse(R"({"name":"42-0fe0-0100","state":"waiting","ok":false,"waiting_s":3600,
             "reason":"Exception (403) ACCESS_REFUSED - login to *** refused","handled":0,"from_memory":0,"failed":0})"));
         EXPECT_EQ(j["queues"][2]["state"], "starting");
         EXPECT_EQ(j["queues"][2]["ok"], false);
       }},
      {"a drawer not readable, one that is, and one of no known kind",
       [](HealthState& s) {
         HealthPeripheral drawer;
         drawer.key = "0fe00100";
         drawer.kind = HealthPeripheral::Kind::Drawer;
         drawer.present = true;
         drawer.nodeOpens = false;
         s.peripherals = {drawer, drawer, HealthPeripheral{}};
         s.peripherals[1].key = "0fe00101";
         s.peripherals[1].nodeOpens = true;
         s.peripherals[2].key = "12345678";
         s.peripherals[2].present = fail("cannot list /sys/bus/usb/devices");
       },
       [](const json& j) {
         EXPECT_EQ(j["ok"], false);
         EXPECT_EQ(j["peripherals"], json::parse(R"([
             {"key":"0fe00100","kind":"drawer","present":true,"ok":false,"node_opens":false},
             {"key":"0fe00101","kind":"drawer","present":true,"ok":true,"node_opens":true},
             {"key":"12345678","kind":null,"present":"unknown","ok":false}])"));
       }},
      {"a cupsd that does not answer; the clock and the system unknown",
       [](HealthState& s) {
         s.peripherals = {printer("0dd40205", fail(std::string("cupsd not reachable (no answer) ") + kToken))};
         s.clockSynchronised = fail("ntp_adjtime: Operation not permitted");
         s.freeBytes.reset();
         s.residentBytes.reset();
       },
       [](const json& j) {
         EXPECT_EQ(j["ok"], false);
         EXPECT_EQ(j["clock_synchronised"], "unknown");
         EXPECT_EQ(j["disk_free_bytes"], "unknown");
         EXPECT_EQ(j["rss_bytes"], "unknown");
         EXPECT_EQ(j["peripherals"][0], json::parse(R"({"key":"0dd40205","kind":"printer","present":true,"ok":false,
             "spooler_queue":"unknown","spooler_error":"cupsd not reachable (no answer) ***"})"));
       }},
      {"a failure whose text holds the password, and a clock not synchronised",
       [](HealthState& s) {
         s.queues[0].counters.lastFailure = std::string("publish to amqp://box42:") + kPassword + "@broker failed";
         s.clockSynchronised = false;
       },
       [](const json& j) {
         EXPECT_EQ(j["ok"], false);
         EXPECT_EQ(j["clock_synchronised"], false);
         EXPECT_EQ(j["queues"][0]["last_failure"], "publish to amqp://box42:***@broker failed");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HealthState state = box();
    c.change(state);
    const std::string text = HealthJson(state);
    for (const char* secret : {kConnection, kPassword, kToken}) EXPECT_THAT(text, Not(HasSubstr(secret)));
    EXPECT_LE(text.size(), kMaxHealthBytes);
    c.check(json::parse(text));
  }
}

// 32 peripherals, each with its queue waiting for a long reason and a long last failure: every
// queue and peripheral is still named, with its state, within 8 KiB.
TEST(HealthJson, ThirtyTwoPeripheralsWithLongReasonsStayWithinTheBound) {
  HealthState state = box();
  const std::string longText = std::string(3000, 'r') + kToken + "\xc3\xa9";
  for (int i = 0; i < 32; ++i) {
    const std::string ids = fmt::format("{:04x}{:04x}", 0x1000 + i, 0x2000 + i);
    HealthQueue q = served(fmt::format("2147483647-{}-{}", ids.substr(0, 4), ids.substr(4)));
    q.state = HealthQueue::State::Waiting;
    q.reason = longText;
    q.waitingSeconds = 86400 * 365;
    q.counters = {123456789, 12345, 1234567, longText, at(60)};
    state.queues.push_back(q);
    auto p = printer(ids, i % 2 == 0 ? Result<std::optional<checks::SpoolerQueue>>(fail(longText))
                                     : std::optional(checks::SpoolerQueue{true, true, true, longText, 99}));
    p.port = HealthPort{checks::PortStatus{.paperEmpty = false, .online = true, .error = false}, 86400, at(60), longText};
    state.peripherals.push_back(p);
  }
  const std::string text = HealthJson(state);
  EXPECT_LE(text.size(), kMaxHealthBytes);
  EXPECT_THAT(text, Not(HasSubstr(kToken)));
  const json j = json::parse(text);
  EXPECT_EQ(j["ok"], false);
  ASSERT_EQ(j["queues"].size(), 33u);
  ASSERT_EQ(j["peripherals"].size(), 32u);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(j["queues"][i + 1]["state"], "waiting");
    EXPECT_EQ(j["queues"][i + 1]["waiting_s"], 86400 * 365);
    EXPECT_EQ(j["peripherals"][i]["key"], state.peripherals[i].key);
    EXPECT_EQ(j["peripherals"][i]["ok"], i % 2 == 1);
  }
  // Shortened, not dropped, while the bound allows it.
  HealthState few = state;
  few.queues.resize(3);
  few.peripherals.resize(2);
  const json some = json::parse(HealthJson(few));
  EXPECT_EQ(some["queues"][1]["reason"].get<std::string>(), std::string(200, 'r'));
  EXPECT_EQ(some["peripherals"][0]["spooler_error"].get<std::string>(), std::string(200, 'r'));
}

TEST(QueueCounters, FailuresAreErrorAndUnknownActionRepliesOfTheHandler) {
  QueueCounters c;
  c.count("OK", std::nullopt, false, at(1));
  c.count("ERROR", std::string("lpr: exit status 1"), false, at(2));
  c.count("unknown action", std::nullopt, false, at(3));
  c.count("ERROR", std::nullopt, true, at(4));  // answered again: not a new failure
  c.count("", std::string("device not found"), false, at(5));
  EXPECT_EQ(c.handled, 5u);
  EXPECT_EQ(c.fromMemory, 1u);
  EXPECT_EQ(c.failed, 2u);
  EXPECT_EQ(c.lastFailure, "unknown action");
  EXPECT_EQ(c.lastFailureAt, at(3));
}

}  // namespace
}  // namespace ombrix::core
