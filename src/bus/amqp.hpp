#pragma once
// A broker connection, a channel on it and a consumer on that channel that stay alive across broker
// restarts and network breaks. The caller notices nothing but a pause; nothing here logs.
//
// Threads: a Connection has one thread. While the client connection is up, it reads the socket
// whenever no consumer does (client.hpp), so that heartbeats go on. After an unplanned loss of the
// connection it redials, each attempt at most `delay` after the loss or the failed attempt before
// (redial.hpp), until it succeeds, and then opens a new channel for each of the Connection's
// Channels at once; after the loss of a channel alone it opens a new one `delay` later, and again
// every `delay` until that succeeds. A consumer's re-subscription runs on the
// thread that reads its Deliveries, inside Next(): the reader is the only one waiting for
// deliveries, so it is the one to subscribe again, at once on a new channel and `delay` after a
// refusal. So every recovery step follows the one before as soon as that succeeded. The current
// client connection and channel are swapped under a small lock held for the swap or the read
// only. Threads are named after `DialSettings::label`.
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bus/message.hpp"
#include "platform/error.hpp"

namespace ombrix::bus {

namespace detail {
class Client;
class ClientChannel;
struct ConnectionCore;
struct ChannelCore;
}  // namespace detail

class Channel;

// What every new client channel of a subscription gets before the subscription is made on it: a
// queue that was deleted, or a broker that lost its definitions, has the queue declared again, and
// the prefetch limit holds on every channel, not only on the first. The first channel, which the
// caller sets up itself, is not set up twice.
struct ChannelSetup {
  struct Declaration {
    std::string name;
    bool durable = false;
    bool autoDelete = false;
    bool exclusive = false;
    Table args;
  };
  std::optional<Declaration> declare;
  int prefetchCount = 0;  // basic.qos with this count (size 0, not global) when above 0
};

// Who is told when a subscription has been missing for `after` (the queue missing and not
// declarable, refused, consumed exclusively elsewhere, the broker out of reach), with the last
// reason, and told again, with none, once it is made again.
struct SubscriptionWatch {
  std::chrono::milliseconds after{60000};
  std::function<void(const std::optional<Error>& missing)> changed;
  // A reason this accepts (a refusal an operator must see to) is told again every `after` while
  // the subscription stays missing for it.
  std::function<bool(const Error& reason)> repeat;
};

// What the broker said of a publication made with publisher confirms.
struct Confirmation {
  bool confirmed = false;         // it took the message (basic.ack); false: it refused it (basic.nack)
  std::optional<Error> returned;  // mandatory, and no queue took it: the broker's reason (312 NO_ROUTE)
};

// One consumed message, with the means to acknowledge it on the channel that delivered it.
class Delivery : public DeliveredMessage {
 public:
  // Fails with the closed error when the delivering channel is gone (the broker then redelivers).
  Status Ack(bool multiple) const;

 private:
  friend class Deliveries;
  std::shared_ptr<detail::ClientChannel> channel_;
};

// The delivery stream of one Consume: the same object across every recovery.
class Deliveries {
 public:
  // Blocks until the next delivery; none once the Channel has been closed by the program.
  std::optional<Delivery> Next();

 private:
  friend class Channel;
  struct Subscription;
  explicit Deliveries(std::shared_ptr<Subscription> s) : s_(std::move(s)) {}
  std::shared_ptr<Subscription> s_;
};

class Connection {
 public:
  ~Connection();  // closes the connection if the program has not, and waits for its thread
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a channel on the current client connection; only this first open reports its error.
  Result<std::unique_ptr<bus::Channel>> Channel();
  // Closes the current client connection for good: it is never redialled.
  Status Close();

 private:
  friend Result<std::unique_ptr<Connection>> Dial(const std::string& url, const DialSettings& settings);
  explicit Connection(std::shared_ptr<detail::ConnectionCore> core);
  void watch();

  std::shared_ptr<detail::ConnectionCore> core_;
  std::thread watcher_;
};

// Dials `url` (amqp:// or amqps://). The first dial reports its error; later losses are redialled
// silently, at most `settings.delay` after the loss and after every failed attempt (each pause drawn
// over that window, redial.hpp), without limit.
Result<std::unique_ptr<Connection>> Dial(const std::string& url, const DialSettings& settings = {});

class Channel {
 public:
  ~Channel();  // closes the channel if the program has not
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Marks the channel closed for good and closes the current client channel; a second call
  // returns the closed error (504).
  Status Close();
  bool IsClosed() const;
  // Returns at once; the subscription (and every re-subscription after a loss, with the same
  // arguments, on a channel set up by `setup` first) is made by the reader of the stream, which
  // also tells `watch`. `noWait` is accepted but the library always waits for the broker's answer.
  Deliveries Consume(std::string queue, std::string consumer, bool autoAck, bool exclusive, bool noLocal, bool noWait,
                     Table args, ChannelSetup setup = {}, SubscriptionWatch watch = {});

  // These act on the current client channel.
  Result<Queue> QueueDeclare(const std::string& name, bool durable, bool autoDelete, bool exclusive, bool noWait,
                             const Table& args);
  Status Qos(int prefetchCount, int prefetchSize, bool global);
  Status Publish(const std::string& exchange, const std::string& key, bool mandatory, bool immediate,
                 const Publishing& message);
  // With publisher confirms, waiting at most `timeout` for the broker's word; an error when the
  // channel went first or the time ran out (the message may or may not have been taken).
  Result<Confirmation> PublishConfirmed(const std::string& exchange, const std::string& key, bool mandatory,
                                        const Publishing& message, std::chrono::milliseconds timeout);

 private:
  friend class Connection;
  explicit Channel(std::shared_ptr<detail::ChannelCore> core);

  std::shared_ptr<detail::ChannelCore> core_;
};

}  // namespace ombrix::bus
