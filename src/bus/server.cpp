#include "bus/server.hpp"

#include <condition_variable>
#include <mutex>

#include "platform/log.hpp"

namespace ombrix::bus {

const std::string_view version = "v" OMBRIX_VERSION "\n";

namespace {

// A correlation id in a log line: control characters as \xNN keep the line one line.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

Reply Action(const std::string& arg) {
  log::Println(arg);
  if (arg == "version") return {std::string(version), std::nullopt};
  return {"unknown action", std::nullopt};
}

std::unique_ptr<Server> Server::Start(const std::string& host, const std::string& queue, Handler action,
                                      const DialSettings& settings, const ServerOptions& options) {
  auto failed = [](std::string_view step, const Error& error) {
    log::Printf("{}: {}", step, error);
    return nullptr;
  };
  auto connection = Dial(host, settings);
  if (!connection) return failed("Failed to connect to RabbitMQ", connection.error());
  auto channel = (*connection)->Channel();
  if (!channel) {
    (void)(*connection)->Close();
    return failed("Failed to open a channel", channel.error());
  }
  auto declared = (*channel)->QueueDeclare(queue, true, false, false, false, {{"x-queue-type", "classic"}});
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
  auto deliveries =
      (*channel)->Consume(declared->name, "consumer-" + declared->name, false, true, false, false, {});
  std::unique_ptr<Server> server(
      new Server(std::move(*connection), std::move(*channel), std::move(deliveries), std::move(action), queue,
                 options));
  log::Printf("Open queue: {}", queue);
  return server;
}

Server::Server(std::unique_ptr<Connection> connection, std::unique_ptr<Channel> channel, Deliveries deliveries,
               Handler action, std::string queue, const ServerOptions& options)
    : connection_(std::move(connection)),
      channel_(std::move(channel)),
      deliveries_(std::move(deliveries)),
      action_(std::move(action)),
      queue_(std::move(queue)),
      memory_(options.memoryFile) {
  consumer_ = std::thread([this] { consume(); });
}

Server::~Server() {
  // Closing the channel ends the delivery stream, which ends the consumer thread.
  (void)channel_->Close();
  consumer_.join();
  channel_.reset();
  (void)connection_->Close();
}

// The consumer thread: one request at a time, each replied to and acknowledged before the next.
void Server::consume() {
  while (auto delivery = deliveries_.Next()) {
    std::string reply;
    if (auto again = memory_.Recall(*delivery)) {
      log::Printf("Request {} on {} was already handled, answering again",
                  printable(*delivery->properties.correlationId), queue_);
      reply = std::move(*again);
    } else {
      // The key is made before the handler runs and the reply remembered as soon as it returns,
      // before it is published or the request acknowledged: between the handler's effect and the
      // record there is only the writing of the record.
      auto key = RequestMemory::KeyOf(*delivery);
      reply = action_ ? action_(delivery->body).first : "unknown request";
      if (key) memory_.Remember(*key, reply);
    }
    Publishing message;
    message.properties.contentType = "text/plain";
    message.properties.correlationId = delivery->properties.correlationId;
    message.body = std::move(reply);
    // Without reply-to the routing key is empty and the broker drops the reply.
    auto published = channel_->Publish("", delivery->properties.replyTo.value_or(""), false, false, message);
    if (!published) log::Printf("Failed to publish a message: {}", published.error());
    (void)delivery->Ack(false);
  }
}

void Serve(std::string host, std::string queue, Handler action, ServerOptions options) {
  auto server = Server::Start(host, queue, std::move(action), {}, options);
  if (!server) return;
  // Nothing ends a served queue: the connection and the channel heal themselves.
  std::mutex m;
  std::condition_variable never;
  std::unique_lock lock(m);
  never.wait(lock, [] { return false; });
}

}  // namespace ombrix::bus
