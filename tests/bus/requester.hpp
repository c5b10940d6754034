#pragma once
// The other side of a served queue, for tests: a plain single-threaded rabbitmq-c client that
// publishes requests and reads the replies from its own exclusive reply queue.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>


struct amqp_connection_state_t_;

namespace ombrix::testing {

struct ReplyMessage {
  std::string body;
  std::optional<std::string> contentType;
  std::optional<std::string> correlationId;
  std::uint32_t flags = 0;  // which properties are present (AMQP_BASIC_*_FLAG)
  std::string routingKey;
};

class Requester {
 public:
  // The broker's pseudo-queue for replies straight to the consuming channel ("direct reply-to").
  static constexpr const char* kDirectReplyTo = "amq.rabbitmq.reply-to";

  // As guest; replies come to an exclusive queue, named by the broker unless `replyQueue` names it,
  // or, with `kDirectReplyTo`, straight to this requester's channel.
  explicit Requester(const std::string& host, int port, const std::string& replyQueue = {});
  ~Requester();
  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;

  const std::string& replyQueue() const { return replyQueue_; }
  // Publishes `body` to `queue` with reply-to (this requester's queue unless given) and a
  // correlation id when given.
  void send(const std::string& queue, const std::string& body, std::optional<std::string> correlationId = {},
            std::optional<std::string> replyTo = std::string());
  std::optional<ReplyMessage> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Plain channel operations for setting the scene; each throws on failure.
  void declare(const std::string& queue, bool durable, const std::string& type = "classic");
  void deleteQueue(const std::string& queue);
  // Consumes `queue` exclusively on a channel of its own until cancelExclusive().
  void consumeExclusive(const std::string& queue);
  void cancelExclusive();
  std::uint32_t messageCount(const std::string& queue);

 private:
  amqp_connection_state_t_* conn_ = nullptr;
  std::string replyQueue_;
};

}  // namespace ombrix::testing
