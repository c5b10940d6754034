#include "tools/request.hpp"

#include <future>
#include <random>
#include <thread>

#include "bus/amqp.hpp"

namespace ombrix::tools {
namespace {

std::string newCorrelationId() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned> byte(0, 255);
  std::string id;
  for (int i = 0; i < 16; ++i) id += fmt::format("{:02x}", byte(rd));
  return id;
}

}  // namespace

Result<std::string> request(const std::string& url, const std::string& queue, const std::string& body,
                            std::chrono::milliseconds timeout) {
  bus::DialSettings settings;
  settings.connectTimeout = timeout;
  settings.handshakeTimeout = timeout;
  auto connection = bus::Dial(url, settings);
  if (!connection) return fail(connection.error());
  auto channel = (*connection)->Channel();
  if (!channel) return fail(channel.error());
  auto replyQueue = (*channel)->QueueDeclare("", false, true, true, {});
  if (!replyQueue) return fail(replyQueue.error());

  const std::string correlationId = newCorrelationId();
  auto deliveries = (*channel)->Consume(replyQueue->name, "", true, true, false, {});
  bus::Publishing message;
  message.properties.contentType = "text/plain";
  message.properties.correlationId = correlationId;
  message.properties.replyTo = replyQueue->name;
  message.body = body;
  // Without `mandatory` a request that no queue takes (its queue missing, or on a cluster the node
  // it lives on down) is dropped without a word; without the confirm a request lost with a
  // broker node is never known to be lost. Either way the requester would wait for nothing.
  auto confirmed = (*channel)->PublishConfirmed("", queue, true, message, timeout);
  if (!confirmed) return fail(fmt::format("the broker did not confirm the request: {}", confirmed.error()));
  if (confirmed->returned) return fail(fmt::format("the queue {} is not available at the broker: {}", queue, *confirmed->returned));
  if (!confirmed->confirmed) return fail("the broker did not confirm the request: it refused it (basic.nack)");

  // The stream blocks; closing the channel ends it when the time is up.
  auto reply = std::async(std::launch::async, [&]() -> std::optional<std::string> {
    while (auto d = deliveries.Next())
      if (d->properties.correlationId == correlationId) return d->body;
    return std::nullopt;
  });
  if (reply.wait_for(timeout) != std::future_status::ready) {
    (void)(*channel)->Close();
    reply.wait();
    (void)(*connection)->Close();
    return fail("timed out");
  }
  auto answer = reply.get();
  (void)(*channel)->Close();
  (void)(*connection)->Close();
  if (!answer) return fail("the reply channel closed");
  return *answer;
}

}  // namespace ombrix::tools
