#pragma once
// A broker connection, its channel and a consumer on that channel that stay alive across broker
// restarts and network breaks. The caller notices nothing but a pause; nothing here logs.
//
// Threads, and who owns what:
// - The link thread ("io <label>"), one per Connection, alone owns the library's connection
//   state and its socket (wire.hpp): it reads and writes, answers heartbeats and makes every
//   transition of the link below. Nothing of that is locked.
// - Other threads (a served queue's worker, the program) ask the link thread through its inbox:
//   an operation (declare, publish, ack, close) is posted, run there, and its result handed
//   back. The inbox's lock is held for a push or a pop only, never across a wait for the broker.
//   Deliveries go the other way: through the Deliveries stream to its reader, or, with
//   Channel::ConsumeHere, to a quick handler that runs on the link thread itself.
// - Every wait for the broker is bounded (DialSettings: connect, handshake and RPC time-outs;
//   two heartbeat intervals of silence end any wait), so an operation is answered within them.
//
// The link's states, one at a time per Connection (LinkState):
//   dialling     the connection is lost: it is dialled again after a pause drawn over [0, delay]
//                (redial.hpp), and again after every failure; on success, reopening at once
//   reopening    connected, the channel lost: a new one is opened `delay` after the loss (at once
//                after a redial), again every `delay`; on success, subscribing at once
//   subscribing  the channel is up, the subscription missing: made at once on a new channel
//                (declared and set up as the first one was, ChannelSetup), `delay` after a cancel
//                or a failure that left the channel up; on success, open
//   open         connected, and the channel and the subscription are up as far as they are wanted
//   closed       closed by the program: for good; every operation gives the closed error
// The loss of the connection leads from any state to dialling; the loss of the channel (the
// broker's channel.close, a refused declaration or subscription) to reopening.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bus/message.hpp"
#include "platform/error.hpp"

namespace ombrix::bus {

namespace detail {
class Link;
struct Stream;
}  // namespace detail

enum class LinkState { dialling, reopening, subscribing, open, closed };

// What every new client channel of a subscription gets before the subscription is made on it: a
// queue that was deleted, or a broker that lost its definitions, has the queue declared again, and
// the prefetch limit holds on every channel, not only on the first. The first channel, which the
// caller sets up itself, is not set up twice.
struct ChannelSetup {
  std::optional<Declaration> declare;
  int prefetchCount = 0;  // basic.qos with this count (size 0, not global) when above 0
};

// Who is told when a subscription has been missing for `after` (the queue missing and not
// declarable, refused, consumed exclusively elsewhere, the broker out of reach), with the last
// reason, and told again, with none, once it is made again. Told on the link thread.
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

// What became of a reply published with Channel::PublishThenAck, told on the link thread.
struct ReplySettled {
  enum class Kind {
    confirmed,  // the broker took it, and the request was acknowledged (unless its channel had gone)
    refused,    // the broker refused it at every try: the request was acknowledged without it
    lost,       // the channel went before the broker's word: the broker hands the request back
  };
  Kind kind = Kind::confirmed;
  std::optional<Error> why;  // lost: how the channel or the connection ended
  int tries = 1;             // publications of the reply
};

// A reply the broker refuses (basic.nack: a reply queue without a leader during an election, or
// full) goes again after a pause (DialSettings::replyRetry) while the request waits
// unacknowledged, this many times in all.
inline constexpr int kReplyTries = 30;

// One consumed message, with the means to acknowledge it on the channel that delivered it.
class Delivery : public DeliveredMessage {
 public:
  // Fails with the closed error when the delivering channel is gone (the broker then redelivers).
  Status Ack(bool multiple) const;

 private:
  friend class detail::Link;
  friend struct detail::Stream;
  friend class Channel;
  std::shared_ptr<detail::Link> link_;
  std::uint64_t channel_ = 0;  // which of the link's client channels delivered it
};

// The delivery stream of one Consume: the same object across every recovery.
class Deliveries {
 public:
  // Blocks until the next delivery; none once the Channel has been closed by the program.
  std::optional<Delivery> Next();

 private:
  friend class Channel;
  explicit Deliveries(std::shared_ptr<detail::Stream> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::Stream> s_;
};

class Channel;

class Connection {
 public:
  ~Connection();  // closes the connection if the program has not, and waits for its thread
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the connection's channel; only this first open reports its error. One per connection.
  Result<std::unique_ptr<bus::Channel>> Channel();
  // Closes the connection for good: it is never redialled.
  Status Close();
  // The link's state as its thread last set it.
  LinkState State() const;

 private:
  friend Result<std::unique_ptr<Connection>> Dial(const std::string& url, const DialSettings& settings);
  explicit Connection(std::shared_ptr<detail::Link> link) : link_(std::move(link)) {}
  std::shared_ptr<detail::Link> link_;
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
  // returns the closed error (504). Replies still waiting for the broker's word (PublishThenAck)
  // are waited for first, at most the RPC time-out, so that their requests are acknowledged;
  // called on the link thread itself, which cannot wait, it closes at once.
  Status Close();
  // The same without waiting: `done` runs on the link thread once the channel is closed (at once,
  // on the caller's thread, when the connection is closed already).
  void CloseSoon(std::function<void()> done);
  bool IsClosed() const;
  // Returns at once; the subscription (and every re-subscription after a loss, with the same
  // arguments, on a channel set up by `setup` first) is made by the link thread, which also tells
  // `watch`.
  Deliveries Consume(std::string queue, std::string consumer, bool autoAck, bool exclusive, bool noLocal, Table args,
                     ChannelSetup setup = {}, SubscriptionWatch watch = {});
  // The same, each delivery handed to `handle` on the link thread: for handlers that are quick,
  // since the link reads nothing while one runs. Its operations (PublishAndAck, PublishThenAck,
  // Ack) run at once.
  void ConsumeHere(std::string queue, std::string consumer, bool autoAck, bool exclusive, bool noLocal, Table args,
                   ChannelSetup setup, SubscriptionWatch watch, std::function<void(Delivery)> handle);

  // These act on the current client channel.
  Result<Queue> QueueDeclare(const std::string& name, bool durable, bool autoDelete, bool exclusive, const Table& args);
  Status Qos(int prefetchCount, int prefetchSize, bool global);
  Status Publish(const std::string& exchange, const std::string& key, bool mandatory, bool immediate,
                 const Publishing& message);
  // Publishes `message` on the current client channel, then acknowledges `delivery` on the one
  // that delivered it, in one hand-off; the publication's result (the acknowledgement's is not
  // needed: a lost one brings the request back).
  Status PublishAndAck(const std::string& exchange, const std::string& key, const Publishing& message,
                       const Delivery& delivery);
  // The same for a broker that may lose a reply it took (a cluster's node that stops): the reply
  // is published with publisher confirms, the call returns at once with the publication's result,
  // and `delivery` is acknowledged once the broker has confirmed the reply, so that a reply lost
  // with a node brings its request back instead of losing both. A refused reply goes again
  // (kReplyTries). `settled` is told how it ended, on the link thread. One more round trip, and
  // one more wake-up of the link thread, per request.
  Status PublishThenAck(const std::string& exchange, const std::string& key, const Publishing& message,
                        const Delivery& delivery, std::function<void(const ReplySettled&)> settled = {});
  // With publisher confirms (selected on the client channel at its first use), waiting at most
  // `timeout` for the broker's word; an error when the channel went first or the time ran out
  // (the message may or may not have been taken). One publication at a time.
  Result<Confirmation> PublishConfirmed(const std::string& exchange, const std::string& key, bool mandatory,
                                        const Publishing& message, std::chrono::milliseconds timeout);

 private:
  friend class Connection;
  explicit Channel(std::shared_ptr<detail::Link> link) : link_(std::move(link)) {}
  std::shared_ptr<detail::Link> link_;
};

}  // namespace ombrix::bus
