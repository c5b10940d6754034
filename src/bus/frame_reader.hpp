#pragma once
// Puts the frames the connection reads back together into messages.
//
// A delivery is a basic.deliver method frame, a content header frame and as many body frames as
// the header's size needs. The frames of one message come in order on their channel, but frames
// of other channels may come between them, and a read of the socket may end anywhere in a message:
// the rest comes with a later read. So the reader never waits for a frame. It takes each frame as
// the connection reads it, keeps what a channel's message has so far, and says what a frame
// completed: a delivery, or a method the connection must act on. Whatever a frame holds is copied
// out of the library's memory at once, and that memory is handed back before take() returns, so a
// large body never leaves the library's pool grown to its size.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <amqp.h>

#include "bus/message.hpp"
#include "platform/error.hpp"

namespace ombrix::bus::detail {

// What a frame completed.
struct FrameEvent {
  enum class Kind {
    none,             // nothing yet: a message goes on, or a frame this connection does not act on
    delivery,         // `delivery` is whole
    cancel,           // the broker cancelled the consumer `consumerTag`
    channelClose,     // the broker closes the channel, for `error`
    connectionClose,  // the broker closes the connection, for `error`
    broken,           // the frames break the protocol (`error`): the connection cannot go on
    confirm,          // a publisher confirm: `tag` (and all before it when `multiple`), `nack` when refused
    returned,         // a mandatory publication no queue took, for `error` (312 NO_ROUTE)
  };
  Kind kind = Kind::none;
  std::uint16_t channel = 0;
  DeliveredMessage delivery;
  std::string consumerTag;
  Error error;
  std::uint64_t tag = 0;
  bool multiple = false;
  bool nack = false;
};

// The broker's reason of a connection.close or channel.close; none for any other method.
std::optional<Error> closeReason(const amqp_method_t& method);

class FrameReader {
 public:
  // A body larger than this is not reserved in one piece when its header comes: a header may claim
  // any size, and the memory is only taken as the body arrives.
  static constexpr std::uint64_t kMaxReserve = 64u << 20;

  // `conn`, when given, is the library connection whose frames these are: each frame's memory is
  // handed back to it once taken.
  explicit FrameReader(amqp_connection_state_t conn = nullptr) : conn_(conn) {}

  FrameEvent take(const amqp_frame_t& frame);
  // The channel is gone: what its message had so far is dropped (the broker delivers it again).
  void forget(std::uint16_t channel) { partial_.erase(channel); }
  void clear() { partial_.clear(); }
  // Whether a message of `channel` is partly read.
  bool reading(std::uint16_t channel) const { return partial_.contains(channel); }

 private:
  struct Partial {
    DeliveredMessage delivery;
    std::optional<std::uint64_t> size;  // set once the header came
  };

  FrameEvent method(const amqp_frame_t& frame);
  FrameEvent header(const amqp_frame_t& frame);
  FrameEvent body(const amqp_frame_t& frame);
  FrameEvent complete(std::uint16_t channel);
  FrameEvent broken(std::uint16_t channel, int status);

  amqp_connection_state_t conn_;
  std::map<std::uint16_t, Partial> partial_;
};

}  // namespace ombrix::bus::detail
