#include "bus/amqp.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "bus/errors.hpp"
#include "bus/redial.hpp"
#include "bus/thread_name.hpp"
#include "bus/wire.hpp"

namespace ombrix::bus {
namespace detail {

using Clock = std::chrono::steady_clock;

class Link;
// The link whose thread this is, if any.
thread_local const Link* linkOfThisThread = nullptr;

// The deliveries on their way to the reader of a Deliveries.
struct Stream {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Delivery> ready;  // guarded by m
  bool ended = false;          // guarded by m: the program closed the Channel or the Connection

  void push(Delivery d) {
    {
      std::lock_guard lock(m);
      if (ended) return;
      ready.push_back(std::move(d));
    }
    cv.notify_one();
  }
  // Deliveries of a lost client channel cannot be acknowledged any more: the broker has them again.
  void dropFrom(std::uint64_t channel) {
    std::lock_guard lock(m);
    std::erase_if(ready, [&](const Delivery& d) { return d.channel_ == channel; });
  }
  void end() {
    {
      std::lock_guard lock(m);
      ended = true;
      ready.clear();
    }
    cv.notify_all();
  }
};

// A Consume's subscription: the link thread's alone.
struct Subscription {
  std::string queue;
  std::string consumer;
  bool autoAck = false;
  bool exclusive = false;
  bool noLocal = false;
  Table args;
  ChannelSetup setup;
  SubscriptionWatch watch;
  std::shared_ptr<Stream> stream;          // or:
  std::function<void(Delivery)> handle;    // run on the link thread
  bool setUpByCaller = true;               // the first channel was set up by the caller
  std::optional<std::string> tag;          // the broker's consumer tag while subscribed
  Clock::time_point missingSince = Clock::now();
  std::optional<Error> reason;  // why the last attempt failed, or how the last subscription ended
  bool reported = false;        // `watch` was told that the subscription is missing
  Clock::time_point toldAt;     // when it was told last

  void lost(Error why) {
    tag.reset();
    missingSince = Clock::now();
    reason = std::move(why);
  }
};

// The link of one Connection: its thread, its state and its inbox (amqp.hpp).
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(Url url, DialSettings settings)
      : url_(std::move(url)), settings_(std::move(settings)), pauses_(settings_.delay, RedialPauses::freshSeed()) {}
  ~Link() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  Result<bool> start() {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return fail(fmt::format("eventfd: {}", std::strerror(errno)));
    auto wire = Wire::dial(url_, settings_, sink());
    if (!wire) return fail(wire.error());
    wire_ = std::move(*wire);
    setState(LinkState::open);
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
    return true;
  }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

  bool onItsThread() const { return linkOfThisThread == this; }

  // Runs `op` on the link thread and returns its result: at once when called there, else once
  // the thread ran it; the closed error once the thread has ended.
  template <typename R>
  R call(std::function<R()> op) {
    if (onItsThread()) return op();
    auto done = std::make_shared<std::promise<R>>();
    auto result = done->get_future();
    if (!post([op = std::move(op), done] { done->set_value(op()); })) return fail(closedError());
    return result.get();
  }

  // Queues `op` for the link thread; false once the thread has ended.
  bool post(std::function<void()> op) {
    bool wake;
    {
      std::lock_guard lock(inboxMutex_);
      if (inboxClosed_) return false;
      wake = inbox_.empty();
      inbox_.push_back(std::move(op));
    }
    if (wake) {
      std::uint64_t one = 1;
      ssize_t n = ::write(wakeFd_, &one, sizeof one);
      (void)n;  // a full counter already means "wake up"
    }
    return true;
  }

  LinkState state() const { return shownState_.load(); }
  bool channelClosed() const { return closed_.load() == 1; }

  // ---- operations, on the link thread -------------------------------------------------------

  Result<bool> openFirstChannel() {
    if (state_ == LinkState::closed || !wire_) return fail(closedError());
    if (channelWanted_ || closed_.load() == 1) return fail("a connection carries one channel");
    auto opened = openChannel();
    if (!opened) return fail(opened.error());
    channelWanted_ = true;
    return true;
  }

  Status closeChannel() {
    if (closed_.exchange(1) == 1) return fail(closedError());
    channelWanted_ = false;
    endSubscription();
    Status result = fail(closedError());
    if (wire_ && channel_ != 0) result = wire_->closeChannel(channel_);
    channel_ = 0;
    confirmsOf(0);  // wakes a PublishConfirmed waiting on the channel
    loseReplies(Error("the channel was closed before the broker's word"));
    if (state_ == LinkState::reopening || state_ == LinkState::subscribing) setState(LinkState::open);
    return result;
  }

  Status closeConnection() {
    if (state_ == LinkState::closed) return fail(closedError());
    finishClosing();  // a close that waits for replies is cut short
    closed_.store(1);
    channelWanted_ = false;
    endSubscription();
    Status result = fail(closedError());
    if (wire_) result = wire_->close();  // released by settle(), outside any call of it
    channel_ = 0;
    setState(LinkState::closed);
    return result;
  }

  void subscribe(std::shared_ptr<Subscription> s) {
    if (closed_.load() == 1 || state_ == LinkState::closed) {
      if (s->stream) s->stream->end();
      return;
    }
    subscription_ = std::move(s);
    if (state_ == LinkState::open) {
      setState(LinkState::subscribing);
      attemptAt_ = Clock::now();
    }
  }

  // The client channel's number for an operation, or none when it is not up.
  std::optional<std::uint16_t> current() const {
    if (!wire_ || channel_ == 0) return std::nullopt;
    return channel_;
  }

  template <typename Op>
  auto onChannel(Op&& op) -> decltype(op(std::uint16_t{})) {
    auto channel = current();
    if (!channel) return fail(closedError());
    return op(*channel);
  }

  Status ack(std::uint64_t channel, std::uint64_t tag, bool multiple) {
    if (channel != generation_) return fail(closedError());
    return onChannel([&](std::uint16_t id) { return wire_->ack(id, tag, multiple); });
  }

  Status publish(const std::string& exchange, const std::string& key, bool mandatory, bool immediate,
                 const Publishing& message) {
    return onChannel([&](std::uint16_t id) -> Status {
      auto published = wire_->publish(id, exchange, key, mandatory, immediate, message);
      if (published && confirming_) ++published_;  // numbered by the broker all the same
      return published;
    });
  }

  // Publishes a reply in confirm mode; the request (delivered on client channel `generation`) is
  // acknowledged once the broker confirmed it (ReplySettled).
  Status publishReply(const std::string& exchange, const std::string& key, const Publishing& message,
                      std::uint64_t generation, std::uint64_t deliveryTag,
                      std::function<void(const ReplySettled&)> settled) {
    Pending p{0, generation, deliveryTag, exchange, key, message, 0, {}, std::move(settled)};
    auto sent = sendReply(p);
    if (!sent) {
      // Not on its way: the request comes back with the channel, or is acknowledged as before
      // when the channel is still up (a publication this side could not make at all).
      (void)ack(generation, deliveryTag, false);
      if (p.settled)
        p.settled(ReplySettled{ReplySettled::Kind::lost, Error(fmt::format("not published: {}", sent.error())), 0});
      return sent;
    }
    pending_.push_back(std::move(p));
    return {};
  }

  // Closes the channel once no reply is waiting for the broker's word, at most the RPC time-out
  // from now; `done` is told the result.
  void closeChannelSettled(std::function<void(Status)> done) {
    if (pending_.empty() || !current()) {
      auto closed = closeChannel();
      if (done) done(std::move(closed));
      return;
    }
    if (closing_.empty()) closingBy_ = Clock::now() + settings_.rpcTimeout;
    closing_.push_back(std::move(done));
  }

  // Publishes in confirm mode: the publication's number on the current client channel.
  Result<std::uint64_t> publishConfirmed(const std::string& exchange, const std::string& key, bool mandatory,
                                         const Publishing& message) {
    return onChannel([&](std::uint16_t id) -> Result<std::uint64_t> {
      if (auto selected = confirmMode(id); !selected) return fail(selected.error());
      {
        std::lock_guard lock(confirmMutex_);
        confirms_.returned.reset();
      }
      if (auto published = wire_->publish(id, exchange, key, mandatory, false, message); !published)
        return fail(published.error());
      return ++published_;
    });
  }

  // What the broker said of the publications on the client channel `generation`, once it has
  // settled `tag` (or the channel went, or `deadline` passed).
  struct Confirms {
    std::uint64_t generation = 0;
    std::uint64_t settledUpTo = 0;
    bool nacked = false;
    std::optional<Error> returned;
  };
  std::optional<Confirms> awaitConfirm(std::uint64_t generation, std::uint64_t tag, Clock::time_point deadline) {
    std::unique_lock lock(confirmMutex_);
    // A lost or closed channel, and the closed connection, change the generation (confirmsOf).
    confirmed_.wait_until(lock, deadline,
                          [&] { return confirms_.generation != generation || confirms_.settledUpTo >= tag; });
    if (confirms_.generation != generation || confirms_.settledUpTo < tag) return std::nullopt;
    return confirms_;
  }
  std::uint64_t generation() {
    std::lock_guard lock(confirmMutex_);
    return confirms_.generation;
  }

  Result<Queue> declare(const Declaration& d) {
    return onChannel([&](std::uint16_t id) { return wire_->declare(id, d.name, d.durable, d.autoDelete, d.exclusive, d.args); });
  }

  Status qos(std::uint16_t count, std::uint32_t size, bool global) {
    return onChannel([&](std::uint16_t id) { return wire_->qos(id, count, size, global); });
  }

 private:
  Wire::Sink sink() {
    return [this](FrameEvent&& event) { received(std::move(event)); };
  }

  void setState(LinkState state) {
    state_ = state;
    shownState_.store(state);
    if (state == LinkState::closed) confirmsOf(0);
  }

  Status confirmMode(std::uint16_t id) {
    if (confirming_) return {};
    if (auto selected = wire_->confirmSelect(id); !selected) return fail(selected.error());
    confirming_ = true;
    return {};
  }

  // A reply on its way, until the broker's word on it.
  struct Pending {
    std::uint64_t seq = 0;         // its publication's number on the current channel; 0: waiting to go again
    std::uint64_t generation = 0;  // the client channel that delivered the request
    std::uint64_t deliveryTag = 0;
    std::string exchange, key;
    Publishing message;
    int tries = 0;
    Clock::time_point again;  // when a refused reply goes again
    std::function<void(const ReplySettled&)> settled;
  };

  Status sendReply(Pending& p) {
    return onChannel([&](std::uint16_t id) -> Status {
      if (auto selected = confirmMode(id); !selected) return fail(selected.error());
      if (auto published = wire_->publish(id, p.exchange, p.key, false, false, p.message); !published)
        return fail(published.error());
      p.seq = ++published_;
      ++p.tries;
      return {};
    });
  }

  // The broker's word on the publications up to `tag` (or on `tag` alone).
  void settleReplies(std::uint64_t tag, bool multiple, bool nack) {
    std::vector<Pending> done;
    const auto now = Clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->seq == 0 || it->seq > tag || (!multiple && it->seq != tag)) {
        ++it;
        continue;
      }
      if (nack && it->tries < kReplyTries) {
        it->seq = 0;
        it->again = now + settings_.replyRetry;
        ++it;
        continue;
      }
      done.push_back(std::move(*it));
      it = pending_.erase(it);
    }
    // Acknowledging may lose the connection, which settles what is still pending: nothing of
    // pending_ is held across it.
    for (auto& p : done) {
      (void)ack(p.generation, p.deliveryTag, false);
      if (p.settled) p.settled(ReplySettled{nack ? ReplySettled::Kind::refused : ReplySettled::Kind::confirmed,
                                            std::nullopt, p.tries});
    }
    if (pending_.empty()) finishClosing();
  }

  // Refused replies whose pause is over go again.
  void resendReplies() {
    const auto now = Clock::now();
    for (std::size_t i = 0; i < pending_.size() && current(); ++i) {
      if (pending_[i].seq != 0 || pending_[i].again > now) continue;
      (void)sendReply(pending_[i]);  // a lost wire settles pending_ through channelLost
    }
    if (!closing_.empty() && now >= closingBy_) finishClosing();
  }

  std::optional<Clock::time_point> repliesDue() const {
    std::optional<Clock::time_point> due;
    for (const auto& p : pending_)
      if (p.seq == 0) due = due ? std::min(*due, p.again) : p.again;
    if (!closing_.empty()) due = due ? std::min(*due, closingBy_) : closingBy_;
    return due;
  }

  // The replies still on their way when the channel went: their requests come back.
  void loseReplies(const Error& why) {
    auto lost = std::move(pending_);
    pending_.clear();
    for (auto& p : lost)
      if (p.settled) p.settled(ReplySettled{ReplySettled::Kind::lost, why, p.tries});
  }

  void finishClosing() {
    if (closing_.empty()) return;
    auto waiting = std::move(closing_);
    closing_.clear();
    Status closed = closeChannel();
    for (auto& done : waiting) {
      if (done) done(closed);
      closed = fail(closedError());  // as a second Close is told
    }
  }

  // The client channel whose publications are confirmed from now on (0: none), waking who waits.
  void confirmsOf(std::uint64_t generation) {
    confirming_ = false;
    published_ = 0;
    {
      std::lock_guard lock(confirmMutex_);
      confirms_ = Confirms{generation, 0, false, std::nullopt};
    }
    confirmed_.notify_all();
  }

  Result<bool> openChannel() {
    // Round robin over the channel numbers, so that a number is not reused while late frames of
    // its previous channel may still be queued.
    const std::uint16_t max = std::max<std::uint16_t>(wire_->channelMax(), 1);
    std::uint16_t id = static_cast<std::uint16_t>(lastChannel_ % max + 1);
    lastChannel_ = id;
    if (auto opened = wire_->openChannel(id); !opened) return fail(opened.error());
    channel_ = id;
    ++generation_;
    confirmsOf(generation_);
    return true;
  }

  void endSubscription() {
    if (subscription_ && subscription_->stream) subscription_->stream->end();
    subscription_.reset();
  }

  // What the wire read or met.
  void received(FrameEvent&& event) {
    switch (event.kind) {
      case FrameEvent::Kind::delivery: {
        auto& s = subscription_;
        if (!s || !s->tag || event.channel != channel_ || *s->tag != event.delivery.consumerTag) return;
        Delivery d;
        static_cast<DeliveredMessage&>(d) = std::move(event.delivery);
        d.link_ = shared_from_this();
        d.channel_ = generation_;
        if (s->handle) {
          auto handle = s->handle;  // may close the channel, and the subscription with it
          handle(std::move(d));
        } else {
          s->stream->push(std::move(d));
        }
        return;
      }
      case FrameEvent::Kind::cancel:
        if (subscription_ && subscription_->tag == event.consumerTag && event.channel == channel_) {
          subscription_->lost(Error("the broker cancelled the subscription"));
          setState(LinkState::subscribing);
          attemptAt_ = Clock::now() + settings_.delay;
        }
        return;
      case FrameEvent::Kind::confirm:
      case FrameEvent::Kind::returned:
        if (event.channel != channel_) return;
        {
          std::lock_guard lock(confirmMutex_);
          if (event.kind == FrameEvent::Kind::returned) {
            confirms_.returned = std::move(event.error);
          } else if (event.tag > confirms_.settledUpTo) {
            confirms_.settledUpTo = event.tag;
            confirms_.nacked = event.nack;
          }
        }
        confirmed_.notify_all();
        if (event.kind == FrameEvent::Kind::confirm) settleReplies(event.tag, event.multiple, event.nack);
        return;
      case FrameEvent::Kind::channelClose:
        if (event.channel == channel_) channelLost(std::move(event.error));
        return;
      case FrameEvent::Kind::broken:
        return connectionLost(std::move(event.error));
      default:
        return;
    }
  }

  void channelLost(Error why) {
    if (subscription_) {
      if (subscription_->stream) subscription_->stream->dropFrom(generation_);
      if (subscription_->tag) subscription_->lost(why);
      else subscription_->reason = why;
    }
    channel_ = 0;
    confirmsOf(0);
    loseReplies(why);
    finishClosing();
    if (state_ == LinkState::closed || state_ == LinkState::dialling) return;
    if (channelWanted_) {
      setState(LinkState::reopening);
      attemptAt_ = Clock::now() + settings_.delay;
    }
  }

  void connectionLost(Error why) {
    if (state_ == LinkState::closed) return;
    channelLost(why);
    setState(LinkState::dialling);
    attemptAt_ = Clock::now() + pauses_.next();
  }

  // A wire that was lost inside a call is released once the call returned: only here, between
  // the link thread's steps, never inside an operation (which may run inside the wire's pump).
  void settle() {
    if (wire_ && wire_->lost()) wire_.reset();
  }

  // The transitions that are due.
  void advance() {
    for (;;) {
      if (state_ == LinkState::closed || state_ == LinkState::open || Clock::now() < attemptAt_) break;
      const auto before = state_;
      switch (state_) {
        case LinkState::dialling:
          dial();
          break;
        case LinkState::reopening:
          reopen();
          break;
        case LinkState::subscribing:
          resubscribe();
          break;
        default:
          break;
      }
      settle();
      if (state_ == before) break;  // failed: tried again at attemptAt_
    }
    tellWatch();
  }

  void dial() {
    auto wire = Wire::dial(url_, settings_, sink());
    if (!wire) {
      if (subscription_) subscription_->reason = wire.error();
      attemptAt_ = Clock::now() + pauses_.next();
      return;
    }
    wire_ = std::move(*wire);
    lastLook_ = Clock::now();
    attemptAt_ = Clock::now();  // the channel and the subscription follow at once
    setState(channelWanted_ ? LinkState::reopening : LinkState::open);
  }

  void reopen() {
    if (auto opened = openChannel(); !opened) {
      if (subscription_) subscription_->reason = opened.error();
      if (state_ == LinkState::reopening) attemptAt_ = Clock::now() + settings_.delay;
      return;
    }
    attemptAt_ = Clock::now();
    setState(subscription_ ? LinkState::subscribing : LinkState::open);
  }

  void resubscribe() {
    auto& s = *subscription_;
    const ChannelSetup none;
    const ChannelSetup& setup = s.setUpByCaller ? none : s.setup;
    s.setUpByCaller = false;
    auto made = wire_->consume(channel_, setup.declare, setup.prefetchCount, s.queue, s.consumer, s.autoAck,
                               s.exclusive, s.noLocal, s.args);
    if (!made) {
      s.reason = made.error();
      // A refusal closed the channel (reopening) or the connection (dialling): their pause holds.
      if (state_ == LinkState::subscribing) attemptAt_ = Clock::now() + settings_.delay;
      return;
    }
    s.tag = *made;
    s.reason.reset();
    setState(LinkState::open);
    if (s.reported) {
      s.reported = false;
      if (s.watch.changed) s.watch.changed(std::nullopt);
    }
  }

  std::optional<Clock::time_point> watchDue() const {
    const auto& s = subscription_;
    if (!s || s->tag || !s->watch.changed) return std::nullopt;
    if (!s->reported) return s->missingSince + s->watch.after;
    // Told already: again only for a reason the watch wants repeated.
    if (!s->reason || !s->watch.repeat || !s->watch.repeat(*s->reason)) return std::nullopt;
    return s->toldAt + s->watch.after;
  }

  void tellWatch() {
    auto due = watchDue();
    if (!due || Clock::now() < *due) return;
    subscription_->reported = true;
    subscription_->toldAt = Clock::now();
    subscription_->watch.changed(subscription_->reason.value_or(Error("not subscribed yet")));
  }

  void runInbox() {
    std::vector<std::function<void()>> ops;
    {
      std::lock_guard lock(inboxMutex_);
      ops.swap(inbox_);
    }
    for (auto& op : ops) {
      op();
      settle();
    }
  }

  // Sleeps until input comes, an operation is posted, an attempt or the watch is due, or the
  // heartbeats need a look; then reads what came.
  void wait() {
    using namespace std::chrono;
    auto now = Clock::now();
    auto until = now + hours(1);
    if (state_ == LinkState::dialling || state_ == LinkState::reopening || state_ == LinkState::subscribing)
      until = std::min(until, attemptAt_);
    if (auto due = watchDue()) until = std::min(until, *due);
    if (auto due = repliesDue()) until = std::min(until, *due);
    const auto look = milliseconds(wire_ && wire_->heartbeat() > 0 ? wire_->heartbeat() * 500 : 3600000);
    if (wire_) until = std::min(until, wire_->buffered() ? now : lastLook_ + look);
    const auto ms = std::clamp<long long>(duration_cast<milliseconds>(until - now).count() + (until > now ? 1 : 0), 0,
                                          3600000);
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {wire_ ? wire_->fd() : -1, POLLIN, 0}};
    int n = ::poll(fds, wire_ ? 2 : 1, static_cast<int>(ms));
    if (n > 0 && (fds[0].revents & POLLIN)) {
      std::uint64_t count;
      ssize_t got = ::read(wakeFd_, &count, sizeof count);
      (void)got;
    }
    if (!wire_) return;
    now = Clock::now();
    // Only woken: with TLS, input may wait inside OpenSSL where poll() cannot see it.
    const bool read = (n > 0 && fds[1].revents != 0) || wire_->tls() || now >= lastLook_ + look;
    if (read) lastLook_ = now;
    wire_->pump(read);
    settle();
  }

  void run() {
    linkOfThisThread = this;
    detail::nameThread("io", settings_.label);
    lastLook_ = Clock::now();
    for (;;) {
      runInbox();
      if (state_ == LinkState::closed) break;
      advance();
      if (state_ == LinkState::closed) break;
      resendReplies();
      settle();
      wait();
    }
    // Operations posted from now on fail at once; those already posted see the closed state.
    {
      std::lock_guard lock(inboxMutex_);
      inboxClosed_ = true;
    }
    runInbox();
    subscription_.reset();
    wire_.reset();
  }

  const Url url_;
  const DialSettings settings_;
  RedialPauses pauses_;
  std::thread thread_;
  int wakeFd_ = -1;

  std::mutex inboxMutex_;
  std::vector<std::function<void()>> inbox_;  // guarded by inboxMutex_
  bool inboxClosed_ = false;                  // guarded by inboxMutex_

  std::atomic<LinkState> shownState_{LinkState::dialling};
  std::atomic<std::int32_t> closed_{0};  // the Channel's: only ever goes from 0 to 1

  // What the broker confirmed on the current client channel, for PublishConfirmed's caller.
  std::mutex confirmMutex_;
  std::condition_variable confirmed_;
  Confirms confirms_;  // guarded by confirmMutex_

  // The link thread's alone (and the dialling thread's before it starts).
  LinkState state_ = LinkState::dialling;
  std::unique_ptr<Wire> wire_;
  bool channelWanted_ = false;       // the program opened the Channel and has not closed it
  std::uint16_t channel_ = 0;        // the current client channel's number; 0 while there is none
  std::uint16_t lastChannel_ = 0;
  std::uint64_t generation_ = 0;     // how many client channels were opened: names the current one
  std::shared_ptr<Subscription> subscription_;
  std::deque<Pending> pending_;      // replies waiting for the broker's word, in publication order
  std::vector<std::function<void(Status)>> closing_;  // closes waiting for them
  Clock::time_point closingBy_;      // when those closes go ahead all the same
  bool confirming_ = false;          // the current client channel is in confirm mode
  std::uint64_t published_ = 0;      // publications on it in that mode
  Clock::time_point attemptAt_;      // when the state's next attempt is due
  Clock::time_point lastLook_;       // when the heartbeats were last looked at
};

void nameThread(std::string_view role, std::string_view label) {
  constexpr std::size_t kMax = 15;  // the kernel's limit, without the final NUL
  while (!label.empty() && role.size() + 1 + label.size() > kMax) {
    auto dash = label.find('-');
    label = dash == std::string_view::npos ? std::string_view() : label.substr(dash + 1);
  }
  std::string name = label.empty() ? fmt::format("ombrix-{}", role) : fmt::format("{} {}", role, label);
  name.resize(std::min(name.size(), kMax));
  ::pthread_setname_np(::pthread_self(), name.c_str());
}

}  // namespace detail

Status Delivery::Ack(bool multiple) const {
  if (!link_) return fail(closedError());
  return link_->call<Status>([link = link_.get(), channel = channel_, tag = deliveryTag, multiple] {
    return link->ack(channel, tag, multiple);
  });
}

std::optional<Delivery> Deliveries::Next() {
  auto& s = *s_;
  std::unique_lock lock(s.m);
  s.cv.wait(lock, [&] { return s.ended || !s.ready.empty(); });
  if (s.ready.empty()) return std::nullopt;
  Delivery d = std::move(s.ready.front());
  s.ready.pop_front();
  return d;
}

Result<std::unique_ptr<Connection>> Dial(const std::string& url, const DialSettings& settings) {
  auto parsed = parseUrl(url);
  if (!parsed) return fail(parsed.error());
  auto link = std::make_shared<detail::Link>(std::move(*parsed), settings);
  if (auto started = link->start(); !started) return fail(started.error());
  return std::unique_ptr<Connection>(new Connection(std::move(link)));
}

Connection::~Connection() {
  (void)Close();
  link_->join();
}

Status Connection::Close() {
  return link_->call<Status>([link = link_.get()] { return link->closeConnection(); });
}

LinkState Connection::State() const { return link_->state(); }

Result<std::unique_ptr<Channel>> Connection::Channel() {
  auto opened = link_->call<Result<bool>>([link = link_.get()] { return link->openFirstChannel(); });
  if (!opened) return fail(opened.error());
  return std::unique_ptr<bus::Channel>(new bus::Channel(link_));
}

Channel::~Channel() {
  if (!IsClosed()) (void)Close();
}

Status Channel::Close() {
  if (link_->onItsThread()) return link_->closeChannel();
  auto closed = std::make_shared<std::promise<Status>>();
  auto result = closed->get_future();
  if (!link_->post([link = link_.get(), closed] {
        link->closeChannelSettled([closed](Status s) { closed->set_value(std::move(s)); });
      }))
    return fail(closedError());
  return result.get();
}

void Channel::CloseSoon(std::function<void()> done) {
  auto op = [link = link_.get(), done] {
    link->closeChannelSettled([done](const Status&) {
      if (done) done();
    });
  };
  if (!link_->post(op) && done) done();
}

bool Channel::IsClosed() const { return link_->channelClosed(); }

namespace {
std::shared_ptr<detail::Subscription> subscription(std::string queue, std::string consumer, bool autoAck, bool exclusive,
                                                   bool noLocal, Table args, ChannelSetup setup, SubscriptionWatch watch) {
  auto s = std::make_shared<detail::Subscription>();
  s->queue = std::move(queue);
  s->consumer = std::move(consumer);
  s->autoAck = autoAck;
  s->exclusive = exclusive;
  s->noLocal = noLocal;
  s->args = std::move(args);
  s->setup = std::move(setup);
  s->watch = std::move(watch);
  return s;
}
}  // namespace

Deliveries Channel::Consume(std::string queue, std::string consumer, bool autoAck, bool exclusive, bool noLocal,
                            Table args, ChannelSetup setup, SubscriptionWatch watch) {
  auto s = subscription(std::move(queue), std::move(consumer), autoAck, exclusive, noLocal, std::move(args),
                        std::move(setup), std::move(watch));
  auto stream = std::make_shared<detail::Stream>();
  s->stream = stream;
  if (!link_->post([link = link_.get(), s] { link->subscribe(s); })) stream->end();
  return Deliveries(std::move(stream));
}

void Channel::ConsumeHere(std::string queue, std::string consumer, bool autoAck, bool exclusive, bool noLocal,
                          Table args, ChannelSetup setup, SubscriptionWatch watch, std::function<void(Delivery)> handle) {
  auto s = subscription(std::move(queue), std::move(consumer), autoAck, exclusive, noLocal, std::move(args),
                        std::move(setup), std::move(watch));
  s->handle = std::move(handle);
  link_->post([link = link_.get(), s] { link->subscribe(s); });
}

Result<Queue> Channel::QueueDeclare(const std::string& name, bool durable, bool autoDelete, bool exclusive,
                                    const Table& args) {
  Declaration d{name, durable, autoDelete, exclusive, args};
  return link_->call<Result<Queue>>([link = link_.get(), &d] { return link->declare(d); });
}

Status Channel::Qos(int prefetchCount, int prefetchSize, bool global) {
  return link_->call<Status>([link = link_.get(), prefetchCount, prefetchSize, global] {
    return link->qos(static_cast<std::uint16_t>(prefetchCount), static_cast<std::uint32_t>(prefetchSize), global);
  });
}

Status Channel::Publish(const std::string& exchange, const std::string& key, bool mandatory, bool immediate,
                        const Publishing& message) {
  return link_->call<Status>([link = link_.get(), &exchange, &key, mandatory, immediate, &message] {
    return link->publish(exchange, key, mandatory, immediate, message);
  });
}

Result<Confirmation> Channel::PublishConfirmed(const std::string& exchange, const std::string& key, bool mandatory,
                                              const Publishing& message, std::chrono::milliseconds timeout) {
  const auto deadline = detail::Clock::now() + timeout;
  std::uint64_t generation = 0;
  auto tag = link_->call<Result<std::uint64_t>>([&, link = link_.get()]() -> Result<std::uint64_t> {
    generation = link->generation();
    return link->publishConfirmed(exchange, key, mandatory, message);
  });
  if (!tag) return fail(tag.error());
  auto confirms = link_->awaitConfirm(generation, *tag, deadline);
  if (!confirms) {
    if (link_->generation() != generation) return fail("the channel went before the broker's word on it");
    return fail("no word from the broker in time");
  }
  Confirmation out;
  out.confirmed = !confirms->nacked;
  out.returned = confirms->returned;
  return out;
}

Status Channel::PublishAndAck(const std::string& exchange, const std::string& key, const Publishing& message,
                              const Delivery& delivery) {
  return link_->call<Status>([link = link_.get(), &exchange, &key, &message, &delivery] {
    auto published = link->publish(exchange, key, false, false, message);
    (void)link->ack(delivery.channel_, delivery.deliveryTag, false);
    return published;
  });
}

Status Channel::PublishThenAck(const std::string& exchange, const std::string& key, const Publishing& message,
                               const Delivery& delivery, std::function<void(const ReplySettled&)> settled) {
  return link_->call<Status>([link = link_.get(), &exchange, &key, &message, &delivery, &settled] {
    return link->publishReply(exchange, key, message, delivery.channel_, delivery.deliveryTag, std::move(settled));
  });
}

}  // namespace ombrix::bus
