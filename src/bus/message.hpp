#pragma once
// Plain values that travel through the broker layer.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ombrix::bus {

// A value of an AMQP field table: text, or (for the broker's queue arguments) a boolean or an integer.
struct FieldValue {
  FieldValue(std::string text) : value(std::move(text)) {}
  FieldValue(const char* text) : value(std::string(text)) {}
  FieldValue(bool flag) : value(flag) {}
  FieldValue(int number) : value(std::int64_t{number}) {}
  bool operator==(const FieldValue&) const = default;
  std::variant<std::string, bool, std::int64_t> value;
};
// An AMQP field table.
using Table = std::vector<std::pair<std::string, FieldValue>>;

// The message properties this system reads or writes; absent ones are not on the wire.
struct Properties {
  std::optional<std::string> contentType;
  std::optional<std::string> correlationId;
  std::optional<std::string> replyTo;
};

// A consumed message as the broker delivered it.
struct DeliveredMessage {
  std::string body;
  Properties properties;
  std::uint64_t deliveryTag = 0;
  std::string consumerTag;
  std::string exchange;
  std::string routingKey;
  bool redelivered = false;
};

// A message to publish.
struct Publishing {
  Properties properties;
  std::string body;
};

// A queue.declare (never passive).
struct Declaration {
  std::string name;
  bool durable = false;
  bool autoDelete = false;
  bool exclusive = false;
  Table args;
};

// What queue.declare answers.
struct Queue {
  std::string name;
  std::uint32_t messages = 0;
  std::uint32_t consumers = 0;
};

// How a connection is made, the same at the first dial and at every redial.
struct DialSettings {
  // Proposed to the broker; a shorter non-zero interval from the broker applies instead.
  std::chrono::seconds heartbeat{10};
  // A broker that accepts TCP but never answers must not hang a dial. It also bounds how long a
  // dial waits in TCP's SYN back-off (retries 1, 3, 7, 15 s after the first) when a busy broker's
  // listen backlog dropped the SYN: after the first two retries the dial gives up and the redial
  // tries again within `delay`, so no attempt sleeps through 8 or 16 s of a broker that has room.
  std::chrono::milliseconds connectTimeout{4000};
  // The AMQP handshake after the connect. Longer than the broker's own limit (10 s by default), so
  // that a handshake the broker has begun is never abandoned by this side first.
  std::chrono::milliseconds handshakeTimeout{30000};
  // Each round trip after the login (channel.open, queue.declare, basic.qos, basic.consume, the
  // closes). A broker that went silent is noticed sooner, after two heartbeat intervals.
  std::chrono::milliseconds rpcTimeout{30000};
  // The pause before every attempt of the reopen and re-subscribe loops, and the longest pause
  // before an attempt of the redial loop (which draws each of its pauses over [0, delay]).
  std::chrono::milliseconds delay{5000};
  // The pause before a reply the broker refused (basic.nack) goes again (amqp.hpp, kReplyTries).
  std::chrono::milliseconds replyRetry{1000};
  // Names the connection's threads (the request server gives its queue's name); may be empty.
  std::string label;
};

}  // namespace ombrix::bus
