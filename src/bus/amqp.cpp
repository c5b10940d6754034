#include "bus/amqp.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "bus/client.hpp"
#include "bus/errors.hpp"
#include "bus/redial.hpp"
#include "platform/clock.hpp"

namespace ombrix::bus {
namespace detail {

struct ChannelCore;

struct ConnectionCore {
  ConnectionCore(Url u, DialSettings s, std::shared_ptr<Signal> e, std::shared_ptr<Client> c)
      : url(std::move(u)), settings(std::move(s)), events(std::move(e)), current(std::move(c)) {}

  std::shared_ptr<Client> get() {
    std::lock_guard lock(m);
    return current;
  }
  // The channels opened on this connection that still exist.
  std::vector<std::shared_ptr<ChannelCore>> liveChannels() {
    std::lock_guard lock(m);
    std::erase_if(channels, [](const auto& c) { return c.expired(); });
    std::vector<std::shared_ptr<ChannelCore>> out;
    for (const auto& c : channels)
      if (auto live = c.lock()) out.push_back(std::move(live));
    return out;
  }

  const Url url;
  const DialSettings settings;
  // Told of every loss of the connection or of a channel; stopped when the program closes it.
  const std::shared_ptr<Signal> events;
  // Woken when the program closes the connection: it ends a redial's pause.
  platform::Wakeup stop;
  RedialPauses pauses{settings.delay, RedialPauses::freshSeed()};
  std::mutex m;
  std::shared_ptr<Client> current;                     // guarded by m
  bool closedByProgram = false;                        // guarded by m
  std::vector<std::weak_ptr<ChannelCore>> channels;    // guarded by m
};

struct ChannelCore {
  ChannelCore(std::shared_ptr<ConnectionCore> c, std::shared_ptr<ClientChannel> ch)
      : connection(std::move(c)), current(std::move(ch)) {}

  std::shared_ptr<ClientChannel> get() {
    std::lock_guard lock(m);
    return current;
  }
  std::pair<std::shared_ptr<ClientChannel>, std::uint64_t> getWithGeneration() {
    std::lock_guard lock(m);
    return {current, generation};
  }
  // Makes `ch` the current channel; false (and `ch` closed) once the program closed this one.
  bool replace(std::shared_ptr<ClientChannel> ch) {
    {
      std::lock_guard lock(m);
      if (closed.load() == 0) {
        current = std::move(ch);
        ++generation;
        cv.notify_all();
        return true;
      }
    }
    (void)ch->close();
    return false;
  }
  // Waits at most `d` for a channel newer than generation `seen`; false once closed by the program.
  bool awaitNewer(std::uint64_t seen, std::chrono::milliseconds d) {
    std::unique_lock lock(m);
    cv.wait_for(lock, d, [&] { return closed.load() == 1 || generation != seen; });
    return closed.load() == 0;
  }

  Status close() {
    if (closed.exchange(1) == 1) return fail(closedError());
    { std::lock_guard lock(m); }  // a waiter either saw `closed` or waits already
    cv.notify_all();
    connection->events->notify();
    return get()->close();
  }

  const std::shared_ptr<ConnectionCore> connection;
  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<ClientChannel> current;  // guarded by m
  std::uint64_t generation = 0;            // guarded by m: how often `current` was replaced
  std::atomic<std::int32_t> closed{0};     // only ever goes from 0 to 1
  // The connection thread's own: when it tries to open a new channel next.
  std::optional<std::chrono::steady_clock::time_point> reopenAt;
};

}  // namespace detail

Status Delivery::Ack(bool multiple) const {
  if (!channel_) return fail(closedError());
  return channel_->ack(deliveryTag, multiple);
}

struct Deliveries::Subscription {
  std::shared_ptr<detail::ChannelCore> core;
  std::string queue;
  std::string consumer;
  bool autoAck = false;
  bool exclusive = false;
  bool noLocal = false;
  Table args;
  ChannelSetup setup;
  SubscriptionWatch watch;
  std::shared_ptr<detail::ClientChannel> channel;  // the client channel subscribed on, if any
  std::uint64_t generation = 0;                     // which of the Channel's client channels was tried last
  bool pause = false;                               // every subscription but the first may wait
  bool setUpByCaller = true;                        // the first channel was set up by the caller
  std::chrono::steady_clock::time_point missingSince = std::chrono::steady_clock::now();
  std::optional<Error> reason;  // why the last attempt failed, or how the last subscription ended
  bool reported = false;        // `watch` was told that the subscription is missing
  std::chrono::steady_clock::time_point toldAt;  // when it was told last

  Status subscribe(detail::ClientChannel& ch) {
    const ChannelSetup none;
    const bool setUp = !setUpByCaller;
    setUpByCaller = false;
    return ch.consume(setUp ? setup : none, queue, consumer, autoAck, exclusive, noLocal, args);
  }
  // Why `ch` has no subscription: the connection's loss, else the broker's reason for closing the
  // channel (a refused declaration or subscription closes it), else the error itself.
  void failed(detail::ClientChannel& ch, Error error) {
    if (auto end = core->connection->get()->ended(); end && *end) {
      reason = **end;
    } else if (auto closed = ch.ended(); closed && *closed) {
      reason = **closed;
    } else {
      reason = std::move(error);
    }
  }
  void lost(detail::ClientChannel& ch) {
    missingSince = std::chrono::steady_clock::now();
    failed(ch, Error("the broker cancelled the subscription"));
  }
  void tellWatch() {
    const auto now = std::chrono::steady_clock::now();
    if (!watch.changed || now - (reported ? toldAt : missingSince) < watch.after) return;
    if (reported && !(reason && watch.repeat && watch.repeat(*reason))) return;
    reported = true;
    toldAt = now;
    watch.changed(reason.value_or(Error("not subscribed yet")));
  }
  void subscribed() {
    reason.reset();
    if (!reported) return;
    reported = false;
    if (watch.changed) watch.changed(std::nullopt);
  }
};

std::optional<Delivery> Deliveries::Next() {
  auto& s = *s_;
  for (;;) {
    if (!s.channel) {
      s.tellWatch();
      // A new client channel is tried at once; the same one again after `delay`.
      if (s.pause && !s.core->awaitNewer(s.generation, s.core->connection->settings.delay)) return std::nullopt;
      if (s.core->closed.load() == 1) return std::nullopt;
      s.pause = true;
      auto [channel, generation] = s.core->getWithGeneration();
      s.generation = generation;
      if (auto made = s.subscribe(*channel); !made) {
        s.failed(*channel, made.error());
        continue;
      }
      s.channel = std::move(channel);
      s.subscribed();
    }
    if (auto raw = s.channel->nextDelivery()) {
      Delivery d;
      static_cast<DeliveredMessage&>(d) = std::move(*raw);
      d.channel_ = s.channel;
      return d;
    }
    // The channel went or the broker cancelled the consumer (its queue deleted): subscribe again.
    s.lost(*s.channel);
    s.channel.reset();
  }
}

Result<std::unique_ptr<Connection>> Dial(const std::string& url, const DialSettings& settings) {
  auto parsed = detail::parseUrl(url);
  if (!parsed) return fail(parsed.error());
  auto events = std::make_shared<detail::Signal>();
  auto client = detail::Client::dial(*parsed, settings, events);
  if (!client) return fail(client.error());
  auto core =
      std::make_shared<detail::ConnectionCore>(std::move(*parsed), settings, std::move(events), std::move(*client));
  return std::unique_ptr<Connection>(new Connection(std::move(core)));
}

Connection::Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {
  watcher_ = std::thread([this] { watch(); });
}

Connection::~Connection() {
  bool open;
  {
    std::lock_guard lock(core_->m);
    open = !core_->closedByProgram;
  }
  if (open) (void)Close();
  watcher_.join();
}

// The connection's thread. While the connection is up it does its I/O duty (client.hpp); after an
// unplanned loss of the connection it redials (redial.hpp: a pause of at most `delay` before each
// attempt) until it works, then opens a new channel for every Channel at once; after the loss of
// a channel alone, it opens a new one `delay` later, and again every `delay` until it works.
// Channels end for good with the connection when the program closes it.
void Connection::watch() {
  auto& core = *core_;
  detail::nameThread("io", core.settings.label);
  const auto delay = core.settings.delay;
  auto endChannels = [&] {
    for (auto& channel : core.liveChannels()) (void)channel->close();
  };
  bool redialled = false;
  for (;;) {
    const auto seen = core.events->count();
    auto client = core.get();
    if (auto end = client->ended()) {
      if (!*end) return endChannels();  // closed by the program
      std::shared_ptr<detail::Client> fresh;
      auto dial = [&] {
        if (auto dialed = detail::Client::dial(core.url, core.settings, core.events)) fresh = std::move(*dialed);
        return fresh != nullptr;
      };
      if (!detail::redial(platform::systemClock(), core.stop, core.pauses, dial)) return endChannels();
      std::unique_lock lock(core.m);
      if (core.closedByProgram) {
        lock.unlock();
        (void)fresh->close();
        return endChannels();
      }
      core.current = std::move(fresh);
      redialled = true;
      continue;
    }
    if (core.events->stopped()) return endChannels();

    const auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::hours(1);
    for (auto& channel : core.liveChannels()) {
      if (channel->closed.load() == 1) continue;
      auto end = channel->get()->ended();
      if (!end) {
        channel->reopenAt.reset();
        continue;
      }
      if (!*end) {  // the program closed the client channel itself
        (void)channel->close();
        continue;
      }
      if (redialled) {
        channel->reopenAt = now;
      } else if (!channel->reopenAt) {
        channel->reopenAt = now + delay;
      }
      if (*channel->reopenAt <= now) {
        auto opened = client->openChannel();
        if (opened) {
          channel->replace(std::move(*opened));
          channel->reopenAt.reset();
          continue;
        }
        channel->reopenAt = now + delay;
      }
      next = std::min(next, *channel->reopenAt);
    }
    redialled = false;
    client->serve(seen, next);  // until the next event or the next reopen; the connection's I/O meanwhile
  }
}

Status Connection::Close() {
  {
    std::lock_guard lock(core_->m);
    core_->closedByProgram = true;
  }
  core_->events->stop();
  core_->stop.wake();
  return core_->get()->close();
}

Result<std::unique_ptr<Channel>> Connection::Channel() {
  auto opened = core_->get()->openChannel();
  if (!opened) return fail(opened.error());
  auto core = std::make_shared<detail::ChannelCore>(core_, std::move(*opened));
  {
    std::lock_guard lock(core_->m);
    core_->channels.push_back(core);
  }
  core_->events->notify();
  return std::unique_ptr<bus::Channel>(new bus::Channel(std::move(core)));
}

Channel::Channel(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}

Channel::~Channel() {
  if (!IsClosed()) (void)Close();
}

Status Channel::Close() { return core_->close(); }

bool Channel::IsClosed() const { return core_->closed.load() == 1; }

Deliveries Channel::Consume(std::string queue, std::string consumer, bool autoAck, bool exclusive, bool noLocal,
                            bool /*noWait*/, Table args, ChannelSetup setup, SubscriptionWatch watch) {
  auto s = std::make_shared<Deliveries::Subscription>();
  s->core = core_;
  s->queue = std::move(queue);
  s->consumer = std::move(consumer);
  s->autoAck = autoAck;
  s->exclusive = exclusive;
  s->noLocal = noLocal;
  s->args = std::move(args);
  s->setup = std::move(setup);
  s->watch = std::move(watch);
  return Deliveries(std::move(s));
}

Result<Queue> Channel::QueueDeclare(const std::string& name, bool durable, bool autoDelete, bool exclusive,
                                    bool /*noWait*/, const Table& args) {
  return core_->get()->declare(name, durable, autoDelete, exclusive, args);
}

Status Channel::Qos(int prefetchCount, int prefetchSize, bool global) {
  return core_->get()->qos(static_cast<std::uint16_t>(prefetchCount), static_cast<std::uint32_t>(prefetchSize), global);
}

Result<Confirmation> Channel::PublishConfirmed(const std::string& exchange, const std::string& key, bool mandatory,
                                              const Publishing& message, std::chrono::milliseconds timeout) {
  return core_->get()->publishConfirmed(exchange, key, mandatory, message, std::chrono::steady_clock::now() + timeout);
}

Status Channel::Publish(const std::string& exchange, const std::string& key, bool mandatory, bool immediate,
                        const Publishing& message) {
  return core_->get()->publish(exchange, key, mandatory, immediate, message);
}

}  // namespace ombrix::bus
