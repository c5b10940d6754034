/*
 * Turns a HealthState snapshot into the JSON text of the health answer, and keeps the request
 * counters that go into it. HealthJson has a Writer build the whole answer, measures it, and
 * starts again with a sparser Shape while it is too big. Within an answer each queue and
 * peripheral gets its own ok, and these together with the clock decide the top-level one. The
 * Shape changes how much is said, never an ok value.
 */
#include "core/health.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ombrix::core {
namespace {

using json = nlohmann::ordered_json;

// Rounding down to whole seconds keeps a fraction out of the seconds field: 12:00:00.9 gives
// 12:00:00Z.
std::string rfc3339(std::chrono::system_clock::time_point at) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(at));
}

// How much the answer says: at most this much of each text (none at 0), the details of what is
// OK, the queues' counters.
struct Shape {
  std::size_t textBytes;
  bool okDetails;
  bool counters;
};

// Builds the answer for one Shape. HealthJson makes a new Writer for each attempt, so nothing
// carries over from a larger answer.
class Writer {
 public:
  Writer(const HealthState& state, Shape shape) : state_(state), shape_(shape) {}

  json answer() const {
    json out;
    json queues = json::array(), peripherals = json::array();
    // A clock that could not be queried counts as not synchronised here, while its field below
    // says "unknown".
    bool ok = state_.clockSynchronised && *state_.clockSynchronised;
    for (const auto& q : state_.queues) {
      queues.push_back(queue(q));
      // Judged from the entry just built, so the overall ok cannot disagree with the entries: two
      // served queues and one still starting give false.
      ok = ok && queues.back()["ok"].get<bool>();
    }
    for (const auto& p : state_.peripherals) {
      peripherals.push_back(peripheral(p));
      ok = ok && peripherals.back()["ok"].get<bool>();
    }
    out["ok"] = ok;
    out["version"] = text(state_.version, 64);
    out["id"] = state_.ombrixId;
    out["provisioning"] = state_.provisioning;
    out["queue_type"] = text(state_.queueType, 16);
    out["uptime_s"] = state_.uptimeSeconds;
    out["started"] = rfc3339(state_.started);
    out["clock_synchronised"] = flag(state_.clockSynchronised);
    out["queues"] = std::move(queues);
    out["peripherals"] = std::move(peripherals);
    // Both arms are wrapped in json because a number and a string literal have no common type for
    // the conditional.
    out["disk_free_bytes"] = state_.freeBytes ? json(*state_.freeBytes) : json("unknown");
    out["rss_bytes"] = state_.residentBytes ? json(*state_.residentBytes) : json("unknown");
    return out;
  }

 private:
  json queue(const HealthQueue& q) const {
    json out;
    out["name"] = text(q.name, 64);
    out["state"] = q.state == HealthQueue::State::Served    ? "served"
                   : q.state == HealthQueue::State::Waiting ? "waiting"
                                                            : "starting";
    const bool ok = q.state == HealthQueue::State::Served;
    out["ok"] = ok;
    if (q.state == HealthQueue::State::Waiting) {
      out["waiting_s"] = q.waitingSeconds;
      if (shape_.textBytes > 0) out["reason"] = text(q.reason, shape_.textBytes);
    }
    // A served queue loses its counters as soon as OK details are dropped; one that is not served
    // keeps them until the last Shape, since they may help explain the trouble.
    if ((ok && !shape_.okDetails) || !shape_.counters) return out;
    const auto& c = q.counters;
    out["handled"] = c.handled;
    out["from_memory"] = c.fromMemory;
    out["failed"] = c.failed;
    if (c.lastFailureAt) {
      if (shape_.textBytes > 0) out["last_failure"] = text(c.lastFailure, shape_.textBytes);
      out["last_failure_at"] = rfc3339(*c.lastFailureAt);
    }
    return out;
  }

  json peripheral(const HealthPeripheral& p) const {
    json out;
    out["key"] = text(p.key, 16);
    out["kind"] = p.kind == HealthPeripheral::Kind::Drawer    ? json("drawer")
                  : p.kind == HealthPeripheral::Kind::Printer ? json("printer")
                                                              : json(nullptr);
    out["present"] = flag(p.present);
    // A peripheral of unknown kind is never ok, even when plugged in, and an error in telling its
    // presence counts as absent. The checks below can only turn ok to false.
    bool ok = p.present && *p.present && p.kind != HealthPeripheral::Kind::Unknown;
    // Collected apart from the entry because whether they are shown depends on the final ok, known
    // only after all checks. For an unknown kind this stays null and adds no fields.
    json details;
    if (p.kind == HealthPeripheral::Kind::Printer) {
      json queue;
      if (!p.spoolerQueue) {
        details["spooler_queue"] = "unknown";
        if (shape_.textBytes > 0) details["spooler_error"] = text(p.spoolerQueue.error().text(), shape_.textBytes);
        ok = false;
      } else if (!*p.spoolerQueue) {
        queue["exists"] = false;
        ok = false;
      } else {
        const auto& s = **p.spoolerQueue;
        queue["exists"] = true;
        queue["enabled"] = s.enabled;
        queue["accepting"] = s.accepting;
        queue["raw"] = s.raw;
        queue["jobs"] = s.jobs;
        ok = ok && checks::SpoolerQueueFaults(s).empty();
      }
      // When the spooler could not be asked, queue is still null, and moving it in would overwrite
      // the "unknown" set above.
      if (!queue.empty()) details["spooler_queue"] = std::move(queue);
      // portDetails stands on the left so that it runs, and fills in the port's fields, even when
      // ok is already false.
      if (p.port) ok = portDetails(*p.port, details) && ok;
    } else if (p.kind == HealthPeripheral::Kind::Drawer) {
      details["node_opens"] = flag(p.nodeOpens);
      ok = ok && p.nodeOpens && *p.nodeOpens;
    }
    out["ok"] = ok;
    if (ok && !shape_.okDetails) return out;
    for (auto& [field, value] : details.items()) out[field] = value;
    return out;
  }

  // The port's fields; whether nothing in its last known status keeps it from printing. A status
  // that cannot be told does not count against it: the spooler holds the printer for every job.
  bool portDetails(const HealthPort& port, json& details) const {
    const auto& s = port.status;
    details["paper"] = !s ? "unknown" : s->paperEmpty ? "empty" : "ok";
    details["online"] = s ? json(s->online) : json("unknown");
    details["error"] = s ? json(s->error) : json("unknown");
    if (port.changedAt) details["status_changed_at"] = rfc3339(*port.changedAt);
    if (s && port.ageSeconds) details["status_age_s"] = *port.ageSeconds;
    if (!port.reason.empty() && shape_.textBytes > 0) details["status_reason"] = text(port.reason, shape_.textBytes);
    return !s || checks::PortStatusFaults(*s).empty();
  }

  static json flag(const Result<bool>& value) { return value ? json(*value) : json("unknown"); }

  // At most `bytes` of `value` (whole UTF-8 characters), every secret masked.
  std::string text(std::string value, std::size_t bytes) const {
    // Masking comes before shortening: cut first, a secret lying across the limit would no longer
    // match and its beginning would show.
    for (const auto& secret : state_.secrets) {
      if (secret.size() < 4) continue;  // would mask ordinary words
      // The search goes on behind the three asterisks just written, so the mask itself is not
      // searched again.
      for (std::size_t at = 0; (at = value.find(secret, at)) != std::string::npos; at += 3)
        value.replace(at, secret.size(), "***");
    }
    if (value.size() <= bytes) return value;
    // Steps back while the first byte to be dropped continues a character. With a limit of 40 and
    // a three-byte character at bytes 39 to 41, byte 40 is a continuation, so the cut moves to 39
    // and the whole character goes.
    std::size_t cut = bytes;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    return value.substr(0, cut);
  }

  // Held by reference, so the state must outlive the Writer.
  const HealthState& state_;
  Shape shape_;
};

}  // namespace

// One request that fails and is redelivered twice from memory ends as handled 3, fromMemory 2,
// failed 1. The reply alone decides what is a failure; the error only supplies the text. A later
// success leaves the last failure in place.
void QueueCounters::count(const std::string& reply, const std::optional<std::string>& error, bool memory,
                          std::chrono::system_clock::time_point now) {
  ++handled;
  if (memory) {
    ++fromMemory;
    return;
  }
  if (reply != "ERROR" && reply != "unknown action") return;
  ++failed;
  lastFailure = error ? *error : reply;
  lastFailureAt = now;
}

std::string HealthJson(const HealthState& state) {
  // Texts that are not valid UTF-8 come out with replacement characters, not as an exception.
  auto dump = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
  for (Shape shape : {Shape{200, true, true}, Shape{40, true, true}, Shape{0, true, true}, Shape{0, false, true},
                      Shape{0, false, false}}) {
    // The limit applies to the serialised text, as escaping makes it longer than its source: 200
    // quotation marks take 400 bytes.
    std::string out = dump(Writer(state, shape).answer());
    if (out.size() <= kMaxHealthBytes) return out;
  }
  // Only with names beyond any real box: the lists are left out, and said to be.
  const bool ok = Writer(state, Shape{0, false, false}).answer()["ok"].get<bool>();
  HealthState least = state;
  least.queues.clear();
  least.peripherals.clear();
  json out = Writer(least, Shape{0, false, false}).answer();
  // Restores the verdict taken from the full state; with both lists empty, the clock alone would
  // decide and a failing queue would go unseen.
  out["ok"] = ok;
  out["truncated"] = true;
  return dump(out);
}

}  // namespace ombrix::core
