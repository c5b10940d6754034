#include "core/queues.hpp"

#include <algorithm>
#include <set>

#include "platform/log.hpp"

namespace ombrix::core {
namespace {

std::string_view describe(QueueKind kind) {
  switch (kind) {
    case QueueKind::Device: return "the device";
    case QueueKind::CashDrawer: return "a cash drawer";
    case QueueKind::Printer: return "a receipt printer";
  }
  return "";
}

// Names the setting that would match a queue the broker refused to declare for its type.
void tellQueueType(const std::string& queue, const Error& refusal, bool quorum) {
  auto type = bus::RefusedQueueType(refusal, quorum);
  if (!type) return;
  if (*type == "classic" || *type == "quorum") {
    log::Printf("Queue {} is a {} queue at the broker: OMBRIX_QUEUE_TYPE={} would match it", queue, *type, *type);
  } else {
    log::Printf("Queue {} is a {} queue at the broker, which no OMBRIX_QUEUE_TYPE serves", queue, log::Escaped(*type));
  }
}

}  // namespace

QueueKind kindOf(const QueueRecord& record) {
  const auto* p = std::get_if<peripheral::Peripheral>(&record);
  if (p == nullptr) return QueueKind::Device;
  return p->IsCashDrawer ? QueueKind::CashDrawer : QueueKind::Printer;
}

Queues::~Queues() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  for (auto& [name, entry] : entries_)
    if (entry->starter.joinable()) entry->starter.join();
  for (auto& stopper : stoppers_) stopper.join();
  // Every starter is gone; the servers close while their records still answer.
  for (auto& [name, entry] : entries_) entry->server.reset();
}

void Queues::serve(const std::string& host, const std::string& queue, QueueRecord record, bus::ServerOptions options) {
  const QueueKind kind = kindOf(record);
  std::unique_lock lock(mutex_);
  if (auto it = entries_.find(queue); it != entries_.end()) {
    Entry& held = *it->second;
    if (kindOf(*held.record) == kind) return;
    // The same device came back as another kind (a drawer that was taken for a printer while it
    // was missing at start): one connection, one registration, the new record's handler.
    held.record = std::make_shared<const QueueRecord>(std::move(record));
    lock.unlock();
    log::Printf("Queue {} now serves {}", queue, describe(kind));
    return;
  }
  if (stopping_) return;
  auto entry = std::make_unique<Entry>();
  entry->host = host;
  entry->queue = queue;
  entry->options = std::move(options);
  entry->record = std::make_shared<const QueueRecord>(std::move(record));
  Entry& e = *entry;
  entries_.emplace(queue, std::move(entry));
  e.starter = std::thread([this, &e] { keepStarting(e); });
}

bool Queues::holds(const std::string& queue, QueueKind kind) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(queue);
  return it != entries_.end() && kindOf(*it->second->record) == kind;
}

std::optional<Queues::State> Queues::state(const std::string& queue) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(queue);
  if (it == entries_.end()) return std::nullopt;
  return it->second->state;
}

std::size_t Queues::peripherals() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [name, entry] : entries_)
    if (kindOf(*entry->record) != QueueKind::Device) ++n;
  return n;
}

std::size_t Queues::served() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [name, entry] : entries_)
    if (entry->state == State::Served && !entry->unsubscribed) ++n;
  return n;
}

std::vector<std::pair<std::string, std::string>> Queues::waiting() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, entry] : entries_)
    if (entry->state == State::Served && entry->unsubscribed) out.emplace_back(name, entry->unsubscribed->text());
  return out;
}

std::vector<Queues::View> Queues::views() const {
  const auto now = clock_.steadyNow();
  std::lock_guard lock(mutex_);
  std::vector<View> out;
  for (const auto& [name, entry] : entries_) {
    View view;
    view.health.name = name;
    view.health.counters = entry->counters;
    if (entry->state != State::Served) {
      view.health.state = HealthQueue::State::Starting;
    } else if (entry->unsubscribed) {
      view.health.state = HealthQueue::State::Waiting;
      view.health.reason = entry->unsubscribed->text();
      view.health.waitingSeconds =
          std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - entry->unsubscribedSince).count());
    } else {
      view.health.state = HealthQueue::State::Served;
    }
    view.kind = kindOf(*entry->record);
    if (const auto* p = std::get_if<peripheral::Peripheral>(entry->record.get())) {
      view.vendorId = p->VendorId;
      view.productId = p->ProductId;
    }
    out.push_back(std::move(view));
  }
  return out;
}

bool Queues::stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  // Each server stops on a thread of its own: closing a channel is a round trip to the broker,
  // which a broken link can hold up, and no queue waits for another's.
  std::set<bus::Server*> stopping;
  auto stopServers = [&] {
    for (auto& [name, entry] : entries_) {
      if (!entry->server || !stopping.insert(entry->server.get()).second) continue;
      ++stopsLeft_;
      stoppers_.emplace_back([this, server = entry->server.get()] {
        server->Stop();
        (void)server->AwaitStopped(std::chrono::steady_clock::time_point::max());
        std::lock_guard done(mutex_);
        --stopsLeft_;
        stopEnded_.notify_all();
      });
    }
  };
  stopServers();
  // A start under way is waited for: the server it brings is told to stop at once (keepStarting),
  // and a request it may have taken meanwhile is waited for like the others.
  const bool started = startEnded_.wait_until(lock, deadline, [this] {
    return std::none_of(entries_.begin(), entries_.end(), [](const auto& e) { return e.second->starting; });
  });
  stopServers();
  return stopEnded_.wait_until(lock, deadline, [this] { return stopsLeft_ == 0; }) && started;
}

void Queues::keepStarting(Entry& entry) {
  // host, queue and options never change once the entry is made.
  bus::ServerOptions options = entry.options;
  options.subscription = [this, &entry, tell = options.subscription,
                          after = options.unsubscribedAfter](const std::optional<Error>& missing) {
    // Told once the queue has had no subscription for `after`.
    const auto since = clock_.steadyNow() - after;
    {
      std::lock_guard lock(mutex_);
      // Told again (a refusal for the queue's type, every `after`): missing since the first time.
      if (!missing || !entry.unsubscribed) entry.unsubscribedSince = since;
      entry.unsubscribed = missing;
    }
    if (missing) tellQueueType(entry.queue, *missing, entry.options.quorum);
    if (tell) tell(missing);
  };
  options.handled = [this, &entry, tell = options.handled](const bus::Outcome& outcome) {
    std::optional<std::string> error;
    if (outcome.error) error = outcome.error->text();
    const auto now = clock_.now();
    {
      std::lock_guard lock(mutex_);
      entry.counters.count(outcome.reply, error, outcome.fromMemory, now);
    }
    if (tell) tell(outcome);
  };
  // A start refused for the queue's type is logged again every minute, with the setting that
  // would match; other failures only the first time.
  constexpr std::chrono::minutes kRefusalEvery{1};
  bool refused = false;  // the last start was refused for the type
  std::chrono::steady_clock::time_point refusalTold;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      entry.starting = true;
    }
    auto server = start_(entry.host, entry.queue, [this, &entry](const std::string& r) { return handle(entry, r); },
                         options);
    std::unique_lock lock(mutex_);
    entry.starting = false;
    startEnded_.notify_all();
    if (server) {
      entry.server = std::move(*server);
      entry.state = State::Served;
      // Started while the queues stop: it takes no request from now on.
      if (stopping_ && entry.server) entry.server->Stop();
      return;
    }
    entry.state = State::Retrying;
    if (stopping_) return;
    lock.unlock();
    if (bus::RefusedQueueType(server.error(), options.quorum)) {
      const auto now = clock_.steadyNow();
      if (!refused || now - refusalTold >= kRefusalEvery) {
        if (options.quiet) log::Printf("{}", server.error());  // a retry's failure is not logged by the start
        tellQueueType(entry.queue, server.error(), options.quorum);
        refused = true;
        refusalTold = now;
      }
    } else {
      refused = false;
    }
    options.quiet = true;  // the first failure was logged; the retries are silent
    clock_.sleepFor(kRetryEvery);
    lock.lock();
    if (stopping_) return;
  }
}

bus::Reply Queues::handle(Entry& entry, const std::string& request) {
  std::shared_ptr<const QueueRecord> record;
  {
    std::lock_guard lock(mutex_);
    record = entry.record;
  }
  if (const auto* p = std::get_if<peripheral::Peripheral>(record.get())) {
    auto reply = p->Action(request);
    return {std::move(reply.text), std::move(reply.error)};
  }
  const auto& action = std::get<bus::Handler>(*record);
  return action ? action(request) : bus::Reply{"unknown request", std::nullopt};
}

}  // namespace ombrix::core
