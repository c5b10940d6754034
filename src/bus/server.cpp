#include "bus/server.hpp"

#include <condition_variable>
#include <mutex>

#include "bus/client.hpp"
#include "platform/log.hpp"

namespace ombrix::bus {

const std::string_view version = "v" OMBRIX_VERSION "\n";

Reply Action(const std::string& arg) { return DeviceAction(arg, {}); }

Table QueueArguments(bool quorum) {
  if (!quorum) return {{"x-queue-type", "classic"}};
  return {{"x-queue-type", "quorum"},
          {"x-single-active-consumer", true},
          {"x-delivery-limit", kDeliveryLimit},
          {"x-dead-letter-exchange", ""},
          {"x-dead-letter-routing-key", std::string(kDeadLetterQueue)}};
}

std::optional<std::string> RefusedQueueType(const Error& error, bool declaredQuorum) {
  const std::string& text = error.text();
  constexpr std::string_view refused = "PRECONDITION_FAILED - inequivalent arg '";
  const auto at = text.find(refused);
  if (at == std::string::npos) return std::nullopt;
  const auto arg = text.substr(at + refused.size(), text.find('\'', at + refused.size()) - at - refused.size());
  if (arg != "x-queue-type") {
    // An argument that only the service's quorum queues have, left out by a classic declaration.
    if (declaredQuorum || text.find("received none but current is") == std::string::npos) return std::nullopt;
    for (const auto& [key, value] : QueueArguments(true))
      if (key == arg) return "quorum";
    return std::nullopt;
  }
  constexpr std::string_view current = "but current is '";
  auto from = text.find(current);
  if (from == std::string::npos) return std::nullopt;
  from += current.size();
  auto to = text.find('\'', from);
  if (to == std::string::npos || to == from) return std::nullopt;
  return text.substr(from, to - from);
}

Reply DeviceAction(const std::string& arg, const std::function<Reply()>& health) {
  log::Println(log::Escaped(arg));
  if (arg == "version") return {std::string(version), std::nullopt};
  if (health && arg == "health") return health();
  return {"unknown action", std::nullopt};
}

std::unique_ptr<Server> Server::Start(const std::string& host, const std::string& queue, Handler action,
                                      const DialSettings& settings) {
  ServerOptions options;
  options.dial = settings;
  auto server = Open(host, queue, std::move(action), options);
  return server ? std::move(*server) : nullptr;
}

Result<std::unique_ptr<Server>> Server::Open(const std::string& host, const std::string& queue, Handler action,
                                             const ServerOptions& options) {
  auto server = open(host, queue, std::move(action), options);
  if (!server) return server;
  (*server)->consumer_ = std::thread([raw = server->get()] {
    detail::nameThread("serve", raw->queue_);
    raw->consume();
  });
  log::Printf("Open queue: {}", queue);
  return server;
}

Result<std::unique_ptr<Server>> Server::open(const std::string& host, const std::string& queue, Handler action,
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
  auto declared = (*channel)->QueueDeclare(queue, true, false, false, false, queueArgs);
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
  setup.declare = ChannelSetup::Declaration{queue, true, false, false, queueArgs};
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
  // A quorum queue does not enforce an exclusive consumer (3.10 accepts one and splits the requests
  // with a second); its single active consumer does that job.
  auto deliveries = (*channel)->Consume(declared->name, "consumer-" + declared->name, false, !options.quorum, false,
                                        false, {},
                                        std::move(setup), std::move(watch));
  return std::unique_ptr<Server>(new Server(queue, std::move(*connection), std::move(*channel), std::move(deliveries),
                                            std::move(action), options));
}

Server::Server(std::string queue, std::unique_ptr<Connection> connection, std::unique_ptr<Channel> channel,
               Deliveries deliveries, Handler action, const ServerOptions& options)
    : queue_(std::move(queue)),
      connection_(std::move(connection)),
      channel_(std::move(channel)),
      deliveries_(std::move(deliveries)),
      action_(std::move(action)),
      memory_(options.memoryFile),
      handled_(options.handled) {}

Server::~Server() {
  // Closing the channel ends the delivery stream, which ends the consumer thread.
  (void)channel_->Close();
  if (consumer_.joinable()) consumer_.join();
  channel_.reset();
  (void)connection_->Close();
}

void Server::Stop() {
  std::lock_guard lock(stopMutex_);
  if (stopping_) return;
  stopping_ = true;
  // Closing the channel ends a wait for the next delivery; a request in hand still needs the
  // channel for its reply and acknowledgement, so the consumer closes it when done.
  if (!inHand_) (void)channel_->Close();
}

bool Server::AwaitStopped(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(stopMutex_);
  return stopped_.wait_until(lock, deadline, [this] { return ended_; });
}

// The consumer: one request at a time, each replied to and acknowledged before the next. While it
// waits for the next request it reads the connection itself (client.hpp), so a request wakes only
// this thread; the body reaches the handler as the client read it, without a copy.
void Server::consume() {
  while (auto delivery = deliveries_.Next()) {
    {
      std::lock_guard lock(stopMutex_);
      if (stopping_) break;  // taken after the stop: the broker has it again once the channel closes
      inHand_ = true;
    }
    if (auto reply = answer(*delivery)) {
      Publishing message;
      message.properties.contentType = reply->contentType.value_or("text/plain");
      message.properties.correlationId = delivery->properties.correlationId;
      message.body = std::move(reply->first);
      // Without reply-to the routing key is empty and the broker drops the reply.
      auto published = channel_->Publish("", delivery->properties.replyTo.value_or(""), false, false, message);
      if (!published) log::Printf("Failed to publish a message: {}", published.error());
    }
    (void)delivery->Ack(false);
    std::lock_guard lock(stopMutex_);
    inHand_ = false;
    if (stopping_) {
      (void)channel_->Close();
      break;
    }
  }
  {
    std::lock_guard lock(stopMutex_);
    ended_ = true;
  }
  stopped_.notify_all();
}

namespace {
// How often the request answered last may come back before it is acknowledged without a reply:
// once is a channel lost at the wrong moment, and its requester still gets the reply; twice
// means that publishing this reply ends the channel, and a third try would only end it again and
// hold every request behind it for another redial.
constexpr int kReturnsAnswered = 1;

std::string nameOf(const Properties& request) {
  const auto& id = request.correlationId;
  return id && !id->empty() ? log::Escaped(*id) : "without correlation id";
}
}  // namespace

std::optional<Reply> Server::answer(const DeliveredMessage& request) {
  auto key = RequestMemory::KeyOf(request);
  auto digest = key ? key->digest : RequestMemory::DigestOf(request.body);
  const auto& properties = request.properties;
  if (request.redelivered && last_ && last_->digest == digest &&
      last_->properties.correlationId == properties.correlationId && last_->properties.replyTo == properties.replyTo) {
    if (++last_->returns > kReturnsAnswered) {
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
  last_ = Answered{std::move(digest), {std::nullopt, properties.correlationId, properties.replyTo}, reply, returns};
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

void Serve(std::string host, std::string queue, Handler action, ServerOptions options) {
  auto server = Server::open(host, queue, std::move(action), options);
  if (!server) return;
  log::Printf("Open queue: {}", queue);
  // The calling thread is the consumer: no thread of its own waits for the life of the queue.
  // Nothing ends a served queue (the connection and the channel heal themselves), so consume()
  // does not return.
  detail::nameThread("serve", queue);
  (*server)->consume();
  std::mutex m;
  std::condition_variable never;
  std::unique_lock lock(m);
  never.wait(lock, [] { return false; });
}

}  // namespace ombrix::bus
