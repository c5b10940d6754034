/*
 * Talks to the broker over one connection with three channels, using blocking rabbitmq-c calls.
 * Requests go out and replies come in on the first channel, while the other two serve the
 * exclusive consumer and the work on queues. Broker operations are followed by check(), which
 * turns a failure into an exception; receive() instead reads the connection itself until a reply
 * comes or its time is up.
 */
#include "requester.hpp"

#include <stdexcept>

#include <amqp.h>
#include <amqp_tcp_socket.h>

namespace ombrix::testing {
namespace {

// AMQP closes the channel on which an operation fails, so a failed queue operation does not end
// the reply consumer on kMain.
constexpr amqp_channel_t kMain = 1, kExclusive = 2, kScene = 3;

// Borrows the string's memory without copying, so the string has to outlive the call it is passed
// to.
amqp_bytes_t bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string text(amqp_bytes_t b) { return b.len ? std::string(static_cast<const char*>(b.bytes), b.len) : ""; }

// Reads the result of the latest synchronous call on the connection, so it has to follow that call
// directly, before its returned pointer is used.
void check(amqp_connection_state_t conn, const char* what) {
  auto r = amqp_get_rpc_reply(conn);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error(std::string("requester: ") + what + " failed");
}

}  // namespace

Requester::Requester(const std::string& host, int port, const std::string& replyQueue) {
  conn_ = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
  if (amqp_socket_open(socket, host.c_str(), port) != AMQP_STATUS_OK) throw std::runtime_error("requester: connect");
  // The 0 after the frame size turns heartbeats off, so a requester may sit idle between calls
  // without being dropped for silence.
  if (amqp_login(conn_, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type !=
      AMQP_RESPONSE_NORMAL) {
    throw std::runtime_error("requester: login");
  }
  for (amqp_channel_t ch : {kMain, kExclusive, kScene}) {
    amqp_channel_open(conn_, ch);
    check(conn_, "channel.open");
  }
  if (replyQueue == kDirectReplyTo) {
    replyQueue_ = replyQueue;  // the broker names the channel in each request's reply-to
  } else {
    // Exclusive and auto-delete. For an empty name the broker makes one up, so the name is taken
    // from its answer.
    auto* ok = amqp_queue_declare(conn_, kMain, bytes(replyQueue), 0, 0, 1, 1, amqp_empty_table);
    check(conn_, "reply queue");
    replyQueue_ = text(ok->queue);
  }
  // Consumes without acknowledgements, which direct reply-to requires, as it does consuming before
  // the first request on the channel that publishes.
  amqp_basic_consume(conn_, kMain, bytes(replyQueue_), amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
  check(conn_, "consume replies");
}

Requester::~Requester() {
  amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn_);
}

void Requester::send(const std::string& queue, const std::string& body, std::optional<std::string> correlationId,
                     std::optional<std::string> replyTo) {
  amqp_basic_properties_t props{};
  // No value sends no reply-to at all, an empty string means this requester's own queue, and other
  // text is used as given. `to` has to live until the publish below.
  std::string to = replyTo && replyTo->empty() ? replyQueue_ : replyTo.value_or("");
  if (replyTo) props._flags |= AMQP_BASIC_REPLY_TO_FLAG, props.reply_to = bytes(to);
  if (correlationId) props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG, props.correlation_id = bytes(*correlationId);
  // The empty exchange name is the default exchange, which routes to the queue named by the
  // routing key.
  if (amqp_basic_publish(conn_, kMain, amqp_empty_bytes, bytes(queue), 0, 0, &props, bytes(body)) != AMQP_STATUS_OK) {
    throw std::runtime_error("requester: publish");
  }
}

std::optional<ReplyMessage> Requester::receive(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Only the time left is waited for, so skipped frames do not start the timeout afresh.
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    amqp_envelope_t envelope;
    amqp_maybe_release_buffers(conn_);
    auto r = amqp_consume_message(conn_, &envelope, &tv, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      ReplyMessage m;
      m.body = text(envelope.message.body);
      // The flags tell an absent property from an empty one.
      m.flags = envelope.message.properties._flags;
      if (m.flags & AMQP_BASIC_CONTENT_TYPE_FLAG) m.contentType = text(envelope.message.properties.content_type);
      if (m.flags & AMQP_BASIC_CORRELATION_ID_FLAG) m.correlationId = text(envelope.message.properties.correlation_id);
      m.routingKey = text(envelope.routing_key);
      amqp_destroy_envelope(&envelope);
      return m;
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) return std::nullopt;
    // A frame other than a delivery is waiting. It has to be read here, or the next consume would
    // stop at it again.
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      amqp_frame_t frame;
      if (amqp_simple_wait_frame(conn_, &frame) != AMQP_STATUS_OK) throw std::runtime_error("requester: lost");
      continue;  // a basic.ack or the like of another channel
    }
    throw std::runtime_error("requester: consume failed");
  }
}

void Requester::declare(const std::string& queue, bool durable, const std::string& type) {
  amqp_table_entry_t entry{};
  entry.key = amqp_cstring_bytes("x-queue-type");
  entry.value.kind = AMQP_FIELD_KIND_UTF8;
  entry.value.value.bytes = bytes(type);
  amqp_queue_declare(conn_, kScene, bytes(queue), 0, durable, 0, 0, amqp_table_t{1, &entry});
  check(conn_, "queue.declare");
}

void Requester::deleteQueue(const std::string& queue) {
  amqp_queue_delete(conn_, kScene, bytes(queue), 0, 0);
  check(conn_, "queue.delete");
}

void Requester::consumeExclusive(const std::string& queue) {
  // The fixed consumer tag is what cancelExclusive() names to end this consumer.
  amqp_basic_consume(conn_, kExclusive, bytes(queue), amqp_cstring_bytes("holder"), 0, 0, 1, amqp_empty_table);
  check(conn_, "exclusive consume");
}

void Requester::cancelExclusive() {
  amqp_basic_cancel(conn_, kExclusive, amqp_cstring_bytes("holder"));
  check(conn_, "cancel");
}

std::uint32_t Requester::messageCount(const std::string& queue) {
  // Passive: asks about the queue without creating it, and fails if there is none. The count
  // covers messages ready for delivery, not those delivered and still unacknowledged.
  auto* ok = amqp_queue_declare(conn_, kScene, bytes(queue), 1, 0, 0, 0, amqp_empty_table);
  check(conn_, "passive declare");
  return ok->message_count;
}

}  // namespace ombrix::testing
