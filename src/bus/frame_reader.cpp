#include "bus/frame_reader.hpp"

#include <algorithm>
#include <utility>

#include <amqp_framing.h>

#include "bus/bytes.hpp"
#include "bus/errors.hpp"

namespace ombrix::bus::detail {
namespace {

// A property's field is meaningful only when its bit in _flags is set; the others keep their
// defaults in the result.
Properties readProperties(const amqp_basic_properties_t& p) {
  Properties out;
  if (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) out.contentType = text(p.content_type);
  if (p._flags & AMQP_BASIC_CORRELATION_ID_FLAG) out.correlationId = text(p.correlation_id);
  if (p._flags & AMQP_BASIC_REPLY_TO_FLAG) out.replyTo = text(p.reply_to);
  return out;
}

FrameEvent nothing(std::uint16_t channel) {
  FrameEvent event;
  event.channel = channel;
  return event;
}

bool isClose(const amqp_frame_t& frame) {
  return frame.frame_type == AMQP_FRAME_METHOD && (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD ||
                                                   frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD);
}

}  // namespace

// method() dereferences the result unchecked, which holds because it asks only for the two close
// methods handled here.
std::optional<Error> closeReason(const amqp_method_t& m) {
  if (m.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* c = static_cast<amqp_connection_close_t*>(m.decoded);
    return exception(c->reply_code, text(c->reply_text));
  }
  if (m.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* c = static_cast<amqp_channel_close_t*>(m.decoded);
    return exception(c->reply_code, text(c->reply_text));
  }
  return std::nullopt;
}

FrameEvent FrameReader::take(const amqp_frame_t& frame) {
  FrameEvent event;
  switch (frame.frame_type) {
    case AMQP_FRAME_METHOD:
      event = method(frame);
      break;
    case AMQP_FRAME_HEADER:
      event = header(frame);
      break;
    case AMQP_FRAME_BODY:
      event = body(frame);
      break;
    default:
      event = nothing(frame.channel);  // heartbeats: the library keeps time itself
      break;
  }
  // Everything of use is copied: the library may reuse the frame's memory (it keeps it while
  // frames of that channel still wait in its own queue, or while it is in the middle of a frame).
  if (conn_ != nullptr) amqp_maybe_release_buffers_on_channel(conn_, frame.channel);
  return event;
}

FrameEvent FrameReader::method(const amqp_frame_t& frame) {
  const std::uint16_t channel = frame.channel;
  const amqp_method_t& m = frame.payload.method;
  if (partial_.contains(channel)) {
    // Only a close may come instead of the rest of a message; it ends the message with the channel.
    if (!isClose(frame)) return broken(channel, AMQP_STATUS_UNEXPECTED_STATE);
    partial_.erase(channel);
  }
  FrameEvent event;
  event.channel = channel;
  switch (m.id) {
    case AMQP_BASIC_DELIVER_METHOD: {
      const auto* d = static_cast<const amqp_basic_deliver_t*>(m.decoded);
      DeliveredMessage& delivery = partial_[channel].delivery;
      delivery.deliveryTag = d->delivery_tag;
      delivery.consumerTag = text(d->consumer_tag);
      delivery.exchange = text(d->exchange);
      delivery.routingKey = text(d->routing_key);
      delivery.redelivered = d->redelivered != 0;
      break;
    }
    case AMQP_BASIC_CANCEL_METHOD:
      event.kind = FrameEvent::Kind::cancel;
      event.consumerTag = text(static_cast<const amqp_basic_cancel_t*>(m.decoded)->consumer_tag);
      break;
    case AMQP_CHANNEL_CLOSE_METHOD:
      event.kind = FrameEvent::Kind::channelClose;
      event.error = *closeReason(m);
      break;
    case AMQP_CONNECTION_CLOSE_METHOD:
      event.kind = FrameEvent::Kind::connectionClose;
      event.error = *closeReason(m);
      break;
    case AMQP_BASIC_ACK_METHOD: {
      const auto* a = static_cast<const amqp_basic_ack_t*>(m.decoded);
      event.kind = FrameEvent::Kind::confirm;
      event.tag = a->delivery_tag;
      event.multiple = a->multiple != 0;
      break;
    }
    case AMQP_BASIC_NACK_METHOD: {
      const auto* n = static_cast<const amqp_basic_nack_t*>(m.decoded);
      event.kind = FrameEvent::Kind::confirm;
      event.tag = n->delivery_tag;
      event.multiple = n->multiple != 0;
      event.nack = true;
      break;
    }
    case AMQP_BASIC_RETURN_METHOD: {  // its content follows, and is skipped
      const auto* r = static_cast<const amqp_basic_return_t*>(m.decoded);
      event.kind = FrameEvent::Kind::returned;
      event.error = exception(r->reply_code, text(r->reply_text));
      break;
    }
    default:
      break;  // flow and the like: not used here
  }
  return event;
}

FrameEvent FrameReader::header(const amqp_frame_t& frame) {
  auto it = partial_.find(frame.channel);
  // The content of a method this connection does not take (a returned message): skipped.
  if (it == partial_.end()) return nothing(frame.channel);
  Partial& p = it->second;
  if (p.size) return broken(frame.channel, AMQP_STATUS_BAD_AMQP_DATA);
  // A delivery's content is of the basic class; the library decodes a header's properties as its
  // own class says, so those of another class are not basic properties and none of them is read.
  if (frame.payload.properties.class_id != AMQP_BASIC_CLASS || frame.payload.properties.decoded == nullptr)
    return broken(frame.channel, AMQP_STATUS_BAD_AMQP_DATA);
  p.delivery.properties =
      readProperties(*static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded));
  p.size = frame.payload.properties.body_size;
  p.delivery.body.reserve(static_cast<std::size_t>(std::min(*p.size, kMaxReserve)));
  if (*p.size == 0) return complete(frame.channel);
  return nothing(frame.channel);
}

FrameEvent FrameReader::body(const amqp_frame_t& frame) {
  auto it = partial_.find(frame.channel);
  if (it == partial_.end()) return nothing(frame.channel);
  Partial& p = it->second;
  const amqp_bytes_t& fragment = frame.payload.body_fragment;
  // A body frame before the header has no size to compare with, so that test goes first. The
  // subtraction cannot wrap, because every append has passed this check: with size 10 and 6 bytes
  // held, a fragment of 5 exceeds the remaining 4 and is refused.
  if (!p.size || fragment.len > *p.size - p.delivery.body.size()) return broken(frame.channel, AMQP_STATUS_BAD_AMQP_DATA);
  p.delivery.body.append(static_cast<const char*>(fragment.bytes), fragment.len);
  if (p.delivery.body.size() == *p.size) return complete(frame.channel);
  return nothing(frame.channel);
}

FrameEvent FrameReader::complete(std::uint16_t channel) {
  // The entry must exist, as header() and body() have just found it. Extracting frees the channel
  // for its next basic.deliver and leaves the callers' reference `p` dangling, so they return at
  // once.
  auto node = partial_.extract(channel);
  FrameEvent event;
  event.kind = FrameEvent::Kind::delivery;
  event.channel = channel;
  event.delivery = std::move(node.mapped().delivery);
  return event;
}

FrameEvent FrameReader::broken(std::uint16_t channel, int status) {
  // Does nothing when the channel has no entry.
  partial_.erase(channel);
  FrameEvent event;
  event.kind = FrameEvent::Kind::broken;
  event.channel = channel;
  event.error = Error(amqp_error_string2(status));
  return event;
}

}  // namespace ombrix::bus::detail
