#include "bus/wire.hpp"

#include <vector>

#include <amqp_framing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "bus/bytes.hpp"
#include "bus/errors.hpp"

namespace ombrix::bus::detail {
namespace {

// Errors after which the connection's state cannot be trusted any more (a round trip that timed
// out leaves its answer on the way, for one).
bool isFatal(int status) { return status != AMQP_STATUS_INVALID_PARAMETER && status != AMQP_STATUS_TABLE_TOO_BIG; }

}  // namespace

Result<std::unique_ptr<Wire>> Wire::dial(const Url& url, const DialSettings& settings, Sink sink) {
  auto opened = openSocket(url, settings.connectTimeout);
  if (!opened) return fail(opened.error());
  amqp_connection_state_t conn = *opened;
  auto abandon = [&](Error e) -> Result<std::unique_ptr<Wire>> {
    amqp_destroy_connection(conn);
    return fail(std::move(e));
  };
  timeval handshake = toTimeval(settings.handshakeTimeout);
  amqp_set_handshake_timeout(conn, &handshake);

  // Ask for basic.cancel when the broker drops the consumer (its queue deleted), so that the
  // consumer is renewed instead of waiting for ever.
  amqp_table_entry_t capability{};
  capability.key = amqp_cstring_bytes("consumer_cancel_notify");
  capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capability.value.value.boolean = 1;
  amqp_table_entry_t property{};
  property.key = amqp_cstring_bytes("capabilities");
  property.value.kind = AMQP_FIELD_KIND_TABLE;
  property.value.value.table = amqp_table_t{1, &capability};
  amqp_table_t properties{1, &property};
  amqp_rpc_reply_t reply = amqp_login_with_properties(
      conn, url.vhost.c_str(), AMQP_DEFAULT_MAX_CHANNELS, AMQP_DEFAULT_FRAME_SIZE,
      static_cast<int>(settings.heartbeat.count()), &properties, AMQP_SASL_METHOD_PLAIN, url.user.c_str(),
      url.password.c_str());
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return abandon(Error(amqp_error_string2(reply.library_error)));
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
    auto reason = closeReason(reply.reply);
    amqp_connection_close_ok_t ok{};
    amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    return abandon(reason.value_or(Error("unexpected reply from the broker")));
  }
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return abandon(Error("no reply from the broker"));
  timeval rpc = toTimeval(settings.rpcTimeout);
  amqp_set_rpc_timeout(conn, &rpc);

  std::unique_ptr<Wire> wire(new Wire());
  wire->conn_ = conn;
  wire->frames_ = FrameReader(conn);
  wire->sink_ = std::move(sink);
  wire->fd_ = amqp_get_sockfd(conn);
  wire->heartbeat_ = amqp_get_heartbeat(conn);
  wire->channelMax_ = static_cast<std::uint16_t>(amqp_get_channel_max(conn));
  wire->tls_ = url.tls;
  if (wire->heartbeat_ > 0) {
    // Output that the broker does not acknowledge within two heartbeat intervals ends the
    // connection, as missed heartbeats do for input.
    unsigned int ms = static_cast<unsigned int>(wire->heartbeat_) * 2000u;
    ::setsockopt(wire->fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  }
  return wire;
}

Wire::~Wire() {
  if (conn_ != nullptr) amqp_destroy_connection(conn_);
}

bool Wire::buffered() const { return !lost_ && (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_)); }

// With TLS it reads until nothing is left, since OpenSSL may hold input that neither poll() nor
// the library shows. The tiny time-out (rather than zero) makes the library look at the
// heartbeats: it sends one when due and notices a broker that went silent for two intervals.
void Wire::pump(bool read) {
  read = read || buffered();
  while (read && !lost_) {
    amqp_frame_t frame;
    timeval soon{0, 1};
    int status = amqp_simple_wait_frame_noblock(conn_, &frame, &soon);
    if (status == AMQP_STATUS_TIMEOUT) break;
    if (status != AMQP_STATUS_OK) {
      lose(Error(amqp_error_string2(status)));
      break;
    }
    handle(frames_.take(frame));
    read = tls_ || buffered();
  }
  // What RPC replies and frames of channels without a message left in the library's pools.
  if (!lost_ && !amqp_frames_enqueued(conn_)) amqp_maybe_release_buffers(conn_);
}

void Wire::handle(FrameEvent event) {
  switch (event.kind) {
    case FrameEvent::Kind::none:
      return;
    case FrameEvent::Kind::channelClose: {
      amqp_channel_close_ok_t ok{};
      if (int status = amqp_send_method(conn_, event.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          status != AMQP_STATUS_OK) {
        libraryError(status);
        return;
      }
      frames_.forget(event.channel);
      break;
    }
    case FrameEvent::Kind::connectionClose: {
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      return lose(std::move(event.error));
    }
    case FrameEvent::Kind::broken:
      return lose(std::move(event.error));
    default:
      break;
  }
  if (sink_) sink_(std::move(event));
}

void Wire::lose(Error error) {
  if (lost_) return;
  lost_ = true;
  frames_.clear();
  FrameEvent event;
  event.kind = FrameEvent::Kind::broken;
  event.error = std::move(error);
  if (sink_) sink_(std::move(event));
}

Error Wire::libraryError(int status) {
  Error error(amqp_error_string2(status));
  if (isFatal(status)) lose(error);
  return error;
}

// A failed round trip's error; a broker close is answered and ends the channel or the connection.
Error Wire::replyError(std::uint16_t channel, const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return libraryError(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION: {
      Error error = closeReason(reply.reply).value_or(Error("unexpected reply from the broker"));
      FrameEvent event;
      event.channel = channel;
      event.error = error;
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        event.kind = FrameEvent::Kind::connectionClose;
      } else if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        event.kind = FrameEvent::Kind::channelClose;
      } else {
        return error;
      }
      handle(std::move(event));
      return error;
    }
    default:
      return Error("no reply from the broker");
  }
}

Status Wire::openChannel(std::uint16_t channel) {
  if (lost_) return fail(closedError());
  amqp_channel_open(conn_, channel);
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn_);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return fail(replyError(channel, reply));
  return {};
}

Status Wire::closeChannel(std::uint16_t channel) {
  if (lost_) return fail(closedError());
  amqp_rpc_reply_t reply = amqp_channel_close(conn_, channel, AMQP_REPLY_SUCCESS);
  frames_.forget(channel);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return fail(replyError(channel, reply));
  return {};
}

Result<Queue> Wire::declare(std::uint16_t channel, const std::string& name, bool durable, bool autoDelete,
                            bool exclusive, const Table& args) {
  if (lost_) return fail(closedError());
  EncodedTable table(args);
  auto* ok = amqp_queue_declare(conn_, channel, bytes(name), 0, durable, exclusive, autoDelete, table.get());
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn_);
  if (ok == nullptr || reply.reply_type != AMQP_RESPONSE_NORMAL) return fail(replyError(channel, reply));
  return Queue{text(ok->queue), ok->message_count, ok->consumer_count};
}

Status Wire::confirmSelect(std::uint16_t channel) {
  if (lost_) return fail(closedError());
  auto* ok = amqp_confirm_select(conn_, channel);
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn_);
  if (ok == nullptr || reply.reply_type != AMQP_RESPONSE_NORMAL) return fail(replyError(channel, reply));
  return {};
}

Status Wire::qos(std::uint16_t channel, std::uint16_t prefetchCount, std::uint32_t prefetchSize, bool global) {
  if (lost_) return fail(closedError());
  auto* ok = amqp_basic_qos(conn_, channel, prefetchSize, prefetchCount, global);
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn_);
  if (ok == nullptr || reply.reply_type != AMQP_RESPONSE_NORMAL) return fail(replyError(channel, reply));
  return {};
}

Result<std::string> Wire::consume(std::uint16_t channel, const std::optional<Declaration>& declare, int prefetchCount,
                                  const std::string& queue, const std::string& consumer, bool autoAck, bool exclusive,
                                  bool noLocal, const Table& args) {
  if (lost_) return fail(closedError());
  // The answers to the declaration and the prefetch come before the subscription's; the library
  // keeps them aside while it waits for that one, and pump() drops them later. A refusal closes
  // the channel, so the broker answers nothing after it.
  const Table none;
  EncodedTable declareArgs(declare ? declare->args : none);
  if (declare) {
    amqp_queue_declare_t method{};
    method.queue = bytes(declare->name);
    method.durable = declare->durable;
    method.exclusive = declare->exclusive;
    method.auto_delete = declare->autoDelete;
    method.arguments = declareArgs.get();
    if (int status = amqp_send_method(conn_, channel, AMQP_QUEUE_DECLARE_METHOD, &method); status != AMQP_STATUS_OK)
      return fail(libraryError(status));
  }
  if (prefetchCount > 0) {
    amqp_basic_qos_t qos{};
    qos.prefetch_count = static_cast<std::uint16_t>(prefetchCount);
    if (int status = amqp_send_method(conn_, channel, AMQP_BASIC_QOS_METHOD, &qos); status != AMQP_STATUS_OK)
      return fail(libraryError(status));
  }
  EncodedTable table(args);
  amqp_basic_consume_t subscribe{};
  subscribe.queue = bytes(queue);
  subscribe.consumer_tag = bytes(consumer);
  subscribe.no_local = noLocal;
  subscribe.no_ack = autoAck;
  subscribe.exclusive = exclusive;
  subscribe.arguments = table.get();
  amqp_method_number_t answers[] = {AMQP_BASIC_CONSUME_OK_METHOD, 0};
  amqp_rpc_reply_t reply = amqp_simple_rpc(conn_, channel, AMQP_BASIC_CONSUME_METHOD, answers, &subscribe);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return fail(replyError(channel, reply));
  // The library hands back the method it matched; its payload is read only as what its id says.
  if (reply.reply.id != AMQP_BASIC_CONSUME_OK_METHOD || reply.reply.decoded == nullptr)
    return fail(libraryError(AMQP_STATUS_BAD_AMQP_DATA));  // ends the connection
  return text(static_cast<const amqp_basic_consume_ok_t*>(reply.reply.decoded)->consumer_tag);
}

Status Wire::publish(std::uint16_t channel, const std::string& exchange, const std::string& key, bool mandatory,
                     bool immediate, const Publishing& message) {
  if (lost_) return fail(closedError());
  amqp_basic_properties_t props{};
  const auto& p = message.properties;
  if (p.contentType) props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG, props.content_type = bytes(*p.contentType);
  if (p.correlationId) props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG, props.correlation_id = bytes(*p.correlationId);
  if (p.replyTo) props._flags |= AMQP_BASIC_REPLY_TO_FLAG, props.reply_to = bytes(*p.replyTo);
  int status =
      amqp_basic_publish(conn_, channel, bytes(exchange), bytes(key), mandatory, immediate, &props, bytes(message.body));
  if (status != AMQP_STATUS_OK) return fail(libraryError(status));
  return {};
}

Status Wire::ack(std::uint16_t channel, std::uint64_t tag, bool multiple) {
  if (lost_) return fail(closedError());
  if (int status = amqp_basic_ack(conn_, channel, tag, multiple); status != AMQP_STATUS_OK) return fail(libraryError(status));
  return {};
}

Status Wire::close() {
  if (lost_) return fail(closedError());
  amqp_rpc_reply_t reply = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  lost_ = true;
  frames_.clear();
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return fail(amqp_error_string2(reply.library_error));
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION)
    return fail(closeReason(reply.reply).value_or(Error("unexpected reply from the broker")));
  return {};
}

}  // namespace ombrix::bus::detail
