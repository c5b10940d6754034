#include "bus/server.hpp"

#include <condition_variable>
#include <mutex>

#include "bus/errors.hpp"
#include "bus/thread_name.hpp"
#include "platform/log.hpp"

namespace ombrix::bus {

Result<std::unique_ptr<Server>> Server::Open(const std::string& host, const std::string& queue, Handler action,
                                             const ServerOptions& options) {
  auto failed = [&](std::string_view step, const Error& error) -> Result<std::unique_ptr<Server>> {
    Error failure(fmt::format("{}: {}", step, error), error);
    if (!options.quiet) log::Printf("{}", failure);
    return fail(std::move(failure));
  };
  DialSettings settings = options.dial;
  if (settings.label.empty()) settings.label = queue;
  auto connection = Dial(host, settings);
  if (!connection) return failed("Failed to connect to RabbitMQ", connection.error());
  auto channel = (*connection)->Channel();
  if (!channel) {
    (void)(*connection)->Close();
    return failed("Failed to open a channel", channel.error());
  }
  const Table queueArgs = QueueArguments(options.quorum);
  auto declared = (*channel)->QueueDeclare(queue, true, false, false, queueArgs);
  if (!declared) {
    (void)(*channel)->Close();
    (void)(*connection)->Close();
    return failed("Failed to declare a queue", declared.error());
  }
  if (auto qos = (*channel)->Qos(1, 0, false); !qos) {
    (void)(*channel)->Close();
    (void)(*connection)->Close();
    return failed("Failed to set QoS", qos.error());
  }
  // Every later channel (after a broker restart, a forced close, a refused subscription or the
  // queue's deletion) is set up as this one was before it subscribes.
  ChannelSetup setup;
  setup.declare = Declaration{queue, true, false, false, queueArgs};
  setup.prefetchCount = 1;
  SubscriptionWatch watch;
  watch.after = options.unsubscribedAfter;
  // A queue the broker holds with another type is refused at every re-declaration: said again every
  // `after`, so that the operator who changes the setting or the queue sees it.
  watch.repeat = [quorum = options.quorum](const Error& reason) { return RefusedQueueType(reason, quorum).has_value(); };
  watch.changed = [queue, after = options.unsubscribedAfter, tell = options.subscription,
                   since = std::optional<std::chrono::steady_clock::time_point>()](
                      const std::optional<Error>& missing) mutable {
    if (missing) {
      const auto now = std::chrono::steady_clock::now();
      if (!since) since = now;
      log::Printf("Queue {} has had no subscription for {} s: {}", queue,
                  std::chrono::duration_cast<std::chrono::seconds>(after + (now - *since)).count(), *missing);
    } else {
      since.reset();
      log::Printf("Queue {} is served again", queue);
    }
    if (tell) tell(missing);
  };
  std::unique_ptr<Server> server(
      new Server(queue, std::move(*connection), std::move(*channel), std::move(action), options));
  auto& ch = *server->channel_;
  const std::string name = declared->name;
  // A quorum queue does not enforce an exclusive consumer (3.10 accepts one and splits the requests
  // with a second); its single active consumer does that job.
  const bool exclusive = !options.quorum;
  if (options.onConnectionThread) {
    ch.ConsumeHere(name, "consumer-" + name, false, exclusive, false, {}, std::move(setup), std::move(watch),
                   [raw = server.get()](Delivery d) {
                     if (!raw->take()) return;  // taken after the stop: the broker has it again once the channel closes
                     raw->respond(d);
                     (void)raw->done();
                   });
  } else {
    auto deliveries =
        ch.Consume(name, "consumer-" + name, false, exclusive, false, {}, std::move(setup), std::move(watch));
    server->worker_ = std::thread([raw = server.get(), deliveries = std::move(deliveries)]() mutable {
      detail::nameThread("serve", raw->queue_);
      raw->work(std::move(deliveries));
    });
  }
  log::Printf("Open queue: {}", queue);
  return server;
}

Server::Server(std::string queue, std::unique_ptr<Connection> connection, std::unique_ptr<Channel> channel,
               Handler action, const ServerOptions& options)
    : queue_(std::move(queue)),
      connection_(std::move(connection)),
      channel_(std::move(channel)),
      action_(std::move(action)),
      memory_(options.memoryFile),
      handled_(options.handled),
      onConnectionThread_(options.onConnectionThread),
      confirmReplies_(options.quorum) {}

Server::~Server() {
  // Closing the channel ends the subscription: the worker's stream, or the handler's calls.
  (void)channel_->Close();
  if (worker_.joinable()) worker_.join();
  channel_.reset();
  (void)connection_->Close();
}

void Server::Stop() {
  {
    std::lock_guard lock(stopMutex_);
    if (stopping_) return;
    stopping_ = true;
    // A request in hand still needs the channel for its reply and acknowledgement: its handler
    // closes it when done.
    if (inHand_ && !onConnectionThread_) return;
  }
  // Ends a wait for the next delivery. On the connection's thread it comes after the request in
  // hand, if any, which is finished first.
  if (onConnectionThread_) channel_->CloseSoon([this] { ended(); });
  else channel_->CloseSoon(nullptr);
}

bool Server::AwaitStopped(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(stopMutex_);
  return stopped_.wait_until(lock, deadline, [this] { return ended_; });
}

void Server::ended() {
  {
    std::lock_guard lock(stopMutex_);
    ended_ = true;
  }
  stopped_.notify_all();
}

bool Server::take() {
  std::lock_guard lock(stopMutex_);
  if (stopping_) return false;
  inHand_ = true;
  return true;
}

bool Server::done() {
  std::lock_guard lock(stopMutex_);
  inHand_ = false;
  return stopping_;
}

// The worker: one request at a time, each replied to and acknowledged before the next.
void Server::work(Deliveries deliveries) {
  while (auto delivery = deliveries.Next()) {
    if (!take()) break;  // taken after the stop: the broker has it again once the channel closes
    respond(*delivery);
    if (done()) {
      (void)channel_->Close();
      break;
    }
  }
  ended();
}

namespace {
// How often the request answered last may come back, after the broker ended the link over its
// reply, before it is acknowledged without a reply: once is a channel lost at the wrong moment,
// and its requester still gets the reply; twice means that publishing this reply ends the
// channel, and a third try would only end it again and hold every request behind it for another
// redial.
constexpr int kReturnsAnswered = 1;

std::string nameOf(const Properties& request) {
  const auto& id = request.correlationId;
  return id && !id->empty() ? log::Escaped(*id) : "without correlation id";
}

// Whether the broker ended the link over the reply: it closed the channel or the connection with
// a reason of its own while the reply was on its way. A broken or silent socket (network loss)
// and a forced close (320: a node shutting down, an operator closing connections) say nothing of
// the reply, which goes again as often as they happen.
bool blames(const ReplySettled& how) {
  if (how.kind != ReplySettled::Kind::lost || !how.why) return false;
  auto code = replyCode(*how.why);
  return code && *code != 320;
}
}  // namespace

void Server::respond(const Delivery& delivery) {
  auto reply = answer(delivery);
  if (!reply) {
    (void)delivery.Ack(false);
    return;
  }
  Publishing message;
  message.properties.contentType = reply->contentType.value_or("text/plain");
  message.properties.correlationId = delivery.properties.correlationId;
  message.body = std::move(reply->first);
  // Without reply-to the routing key is empty and the broker drops the reply. The request is
  // acknowledged also when the publication failed here.
  const std::string& to = delivery.properties.replyTo.value_or("");
  auto suspect = last_->suspect;  // answer() keeps every request it gives a reply for
  Status published;
  if (confirmReplies_) {
    // Acknowledged once the broker has the reply: a cluster's stopping node may take a reply and
    // lose it while it still takes acknowledgements.
    auto settled = [suspect, queue = queue_, name = nameOf(delivery.properties)](const ReplySettled& how) {
      if (how.kind == ReplySettled::Kind::refused)
        log::Printf("Reply to request {} on {} was refused by the broker {} times, so it is acknowledged without "
                    "another",
                    name, queue, how.tries);
      if (blames(how)) suspect->store(true);
    };
    published = channel_->PublishThenAck("", to, message, delivery, std::move(settled));
  } else {
    // Acknowledged with the reply: the link cannot tell afterwards why it ended.
    suspect->store(true);
    published = channel_->PublishAndAck("", to, message, delivery);
  }
  if (!published) log::Printf("Failed to publish a message: {}", published.error());
}

std::optional<Reply> Server::answer(const DeliveredMessage& request) {
  auto key = RequestMemory::KeyOf(request);
  auto digest = key ? key->digest : RequestMemory::DigestOf(request.body);
  const auto& properties = request.properties;
  if (request.redelivered && last_ && last_->digest == digest &&
      last_->properties.correlationId == properties.correlationId && last_->properties.replyTo == properties.replyTo) {
    if (last_->suspect->exchange(false) && ++last_->returns > kReturnsAnswered) {
      if (last_->returns == kReturnsAnswered + 1)
        log::Printf("Reply to request {} on {} could not be delivered; the channel ended after each of its {} "
                    "publications, so it is acknowledged without another",
                    nameOf(properties), queue_, last_->returns);
      return std::nullopt;
    }
    log::Printf("Request {} on {} was already handled, answering again", nameOf(properties), queue_);
    Reply again{last_->reply.first, std::nullopt};
    again.contentType = last_->reply.contentType;
    tell(again, true);
    return again;
  }
  Reply reply;
  int returns = 0;
  if (auto again = request.redelivered && key ? memory_.Recall(*key) : std::nullopt) {
    log::Printf("Request {} on {} was already handled, answering again", nameOf(properties), queue_);
    reply.first = std::move(*again);
    returns = 1;
  } else {
    // The key is made before the handler runs and the reply remembered as soon as it returns,
    // before it is published or the request acknowledged: between the handler's effect and the
    // record there is only the writing of the record.
    reply = handle(request.body);
    if (key) memory_.Remember(*key, reply.first);
  }
  tell(reply, returns > 0);
  last_ = Answered{std::move(digest), {std::nullopt, properties.correlationId, properties.replyTo}, reply, returns,
                   std::make_shared<std::atomic<bool>>(false)};
  last_->reply.second.reset();
  return reply;
}

// A handler that throws fails this request alone: the failure is its reply, as a handler's own
// failures are, and the request is acknowledged. Left to end the process, the same request would
// come back at the next start and end it again.
Reply Server::handle(const std::string& body) {
  if (!action_) return {"unknown request", std::nullopt};
  try {
    return action_(body);
  } catch (const std::exception& e) {
    log::Printf("Request on {} failed: {}", queue_, e.what());
    return {std::string(), Error(e.what())};
  } catch (...) {
    log::Printf("Request on {} failed", queue_);
    return {std::string(), Error("failed")};
  }
}

void Server::tell(const Reply& reply, bool fromMemory) const {
  if (handled_) handled_(Outcome{reply.first, reply.second, fromMemory});
}

}  // namespace ombrix::bus
