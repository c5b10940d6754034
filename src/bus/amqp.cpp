#include "bus/amqp.hpp"

#include <condition_variable>
#include <mutex>

#include "bus/client.hpp"
#include "bus/errors.hpp"

namespace ombrix::bus {
namespace detail {

// A pause of the recovery loops that ends early, for good, once the owner is closed.
class Stopper {
 public:
  // True after the full pause; false once stopped.
  bool sleepFor(std::chrono::milliseconds d) {
    std::unique_lock lock(m_);
    return !cv_.wait_for(lock, d, [&] { return stopped_; });
  }
  void stop() {
    {
      std::lock_guard lock(m_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

struct ConnectionCore {
  ConnectionCore(Url u, DialSettings s, std::shared_ptr<Client> c)
      : url(std::move(u)), settings(s), current(std::move(c)) {}

  std::shared_ptr<Client> get() {
    std::lock_guard lock(m);
    return current;
  }

  const Url url;
  const DialSettings settings;
  std::mutex m;
  std::shared_ptr<Client> current;  // guarded by m
  bool closedByProgram = false;     // guarded by m
  Stopper stop;
};

struct ChannelCore {
  ChannelCore(std::shared_ptr<ConnectionCore> c, std::shared_ptr<ClientChannel> ch)
      : connection(std::move(c)), current(std::move(ch)) {}

  std::shared_ptr<ClientChannel> get() {
    std::lock_guard lock(m);
    return current;
  }

  Status close() {
    if (closed.exchange(1) == 1) return fail(closedError());
    stop.stop();
    return get()->close();
  }

  const std::shared_ptr<ConnectionCore> connection;
  std::mutex m;
  std::shared_ptr<ClientChannel> current;  // guarded by m
  std::atomic<std::int32_t> closed{0};     // only ever goes from 0 to 1
  Stopper stop;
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
  std::shared_ptr<detail::ClientChannel> channel;  // the client channel subscribed on, if any
  bool pause = false;                               // every subscription but the first waits `delay`
};

std::optional<Delivery> Deliveries::Next() {
  auto& s = *s_;
  for (;;) {
    if (!s.channel) {
      if (s.pause && !s.core->stop.sleepFor(s.core->connection->settings.delay)) return std::nullopt;
      if (s.core->closed.load() == 1) return std::nullopt;
      s.pause = true;
      auto channel = s.core->get();
      if (!channel->consume(s.queue, s.consumer, s.autoAck, s.exclusive, s.noLocal, s.args)) continue;
      s.channel = std::move(channel);
    }
    if (auto raw = s.channel->nextDelivery()) {
      Delivery d;
      static_cast<DeliveredMessage&>(d) = std::move(*raw);
      d.channel_ = s.channel;
      return d;
    }
    s.channel.reset();  // the channel went or the broker cancelled the consumer: subscribe again
  }
}

Result<std::unique_ptr<Connection>> Dial(const std::string& url, const DialSettings& settings) {
  auto parsed = detail::parseUrl(url);
  if (!parsed) return fail(parsed.error());
  auto client = detail::Client::dial(*parsed, settings);
  if (!client) return fail(client.error());
  auto core = std::make_shared<detail::ConnectionCore>(std::move(*parsed), settings, std::move(*client));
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

// The connection watcher: after an unplanned loss, redial every `delay` until it works.
void Connection::watch() {
  auto& core = *core_;
  for (;;) {
    if (!core.get()->waitClosed()) return;  // closed by the program
    for (;;) {
      if (!core.stop.sleepFor(core.settings.delay)) return;
      auto client = detail::Client::dial(core.url, core.settings);
      if (!client) continue;
      std::unique_lock lock(core.m);
      if (core.closedByProgram) {
        lock.unlock();
        (void)(*client)->close();
        return;
      }
      core.current = std::move(*client);
      break;
    }
  }
}

Status Connection::Close() {
  {
    std::lock_guard lock(core_->m);
    core_->closedByProgram = true;
  }
  core_->stop.stop();
  return core_->get()->close();
}

Result<std::unique_ptr<Channel>> Connection::Channel() {
  auto opened = core_->get()->openChannel();
  if (!opened) return fail(opened.error());
  auto core = std::make_shared<detail::ChannelCore>(core_, std::move(*opened));
  return std::unique_ptr<bus::Channel>(new bus::Channel(std::move(core)));
}

Channel::Channel(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {
  watcher_ = std::thread([this] { watch(); });
}

Channel::~Channel() {
  if (!IsClosed()) (void)Close();
  watcher_.join();
}

// The channel watcher: after an unplanned loss, open a new channel on the connection's current
// client connection every `delay` until it works. A channel that went because the program closed
// it, or closed its connection, is marked closed and never reopened.
void Channel::watch() {
  auto& core = *core_;
  const auto delay = core.connection->settings.delay;
  for (;;) {
    auto error = core.get()->waitClosed();
    if (!error || IsClosed()) {
      (void)core.close();
      return;
    }
    for (;;) {
      if (!core.stop.sleepFor(delay)) return;
      auto opened = core.connection->get()->openChannel();
      if (!opened) continue;
      std::unique_lock lock(core.m);
      if (core.closed.load() == 1) {
        lock.unlock();
        (void)(*opened)->close();
        return;
      }
      core.current = std::move(*opened);
      break;
    }
  }
}

Status Channel::Close() { return core_->close(); }

bool Channel::IsClosed() const { return core_->closed.load() == 1; }

Deliveries Channel::Consume(std::string queue, std::string consumer, bool autoAck, bool exclusive, bool noLocal,
                            bool /*noWait*/, Table args) {
  auto s = std::make_shared<Deliveries::Subscription>();
  s->core = core_;
  s->queue = std::move(queue);
  s->consumer = std::move(consumer);
  s->autoAck = autoAck;
  s->exclusive = exclusive;
  s->noLocal = noLocal;
  s->args = std::move(args);
  return Deliveries(std::move(s));
}

Result<Queue> Channel::QueueDeclare(const std::string& name, bool durable, bool autoDelete, bool exclusive,
                                    bool /*noWait*/, const Table& args) {
  return core_->get()->declare(name, durable, autoDelete, exclusive, args);
}

Status Channel::Qos(int prefetchCount, int prefetchSize, bool global) {
  return core_->get()->qos(static_cast<std::uint16_t>(prefetchCount), static_cast<std::uint32_t>(prefetchSize), global);
}

Status Channel::Publish(const std::string& exchange, const std::string& key, bool mandatory, bool immediate,
                        const Publishing& message) {
  return core_->get()->publish(exchange, key, mandatory, immediate, message);
}

}  // namespace ombrix::bus
