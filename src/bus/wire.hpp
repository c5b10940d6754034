#pragma once
// One rabbitmq-c connection and its socket. rabbitmq-c is not thread-safe and answers heartbeats
// only inside its own calls, so a Wire belongs to one thread, its link's (amqp.hpp), and nothing
// here is locked. Every call that waits for the broker is bounded: TCP's connect by the connect
// time-out, the login by the handshake time-out, each round trip by the RPC time-out and by the
// heartbeats (a broker silent for two intervals ends the wait). A socket's unacknowledged output
// is bounded too (TCP_USER_TIMEOUT), so no write hangs on a link that went silent.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <amqp.h>

#include "bus/frame_reader.hpp"
#include "bus/message.hpp"
#include "bus/socket.hpp"
#include "platform/error.hpp"

namespace ombrix::bus::detail {

class Wire {
 public:
  // Told, on the owning thread and from inside the call that read it, of what the broker sent
  // that the link acts on (deliveries, cancelled consumers, closed channels), and once of the
  // connection's loss (`broken`, with the reason), after which every call fails.
  using Sink = std::function<void(FrameEvent&&)>;

  static Result<std::unique_ptr<Wire>> dial(const Url& url, const DialSettings& settings, Sink sink);
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  bool lost() const { return lost_; }
  int fd() const { return fd_; }
  bool tls() const { return tls_; }
  int heartbeat() const { return heartbeat_; }
  std::uint16_t channelMax() const { return channelMax_; }
  // Input the library (or OpenSSL, with TLS) holds already, which poll() cannot see.
  bool buffered() const;
  // Handles the frames that are there: what the library holds, and one read of the socket when
  // `read` (it had input, or the heartbeats are due). No frame is waited for: a message that is
  // not whole yet stays with the frame reader until a later call.
  void pump(bool read);

  Status openChannel(std::uint16_t channel);
  Status closeChannel(std::uint16_t channel);
  Result<Queue> declare(std::uint16_t channel, const std::string& name, bool durable, bool autoDelete, bool exclusive,
                        const Table& args);
  Status qos(std::uint16_t channel, std::uint16_t prefetchCount, std::uint32_t prefetchSize, bool global);
  // Subscribes, after the declaration and the prefetch when given. They all go at once, without
  // waiting for each answer: one round trip. The first one the broker refuses closes the channel,
  // and its reason is the error. Returns the consumer tag.
  Result<std::string> consume(std::uint16_t channel, const std::optional<Declaration>& declare, int prefetchCount,
                              const std::string& queue, const std::string& consumer, bool autoAck, bool exclusive,
                              bool noLocal, const Table& args);
  Status publish(std::uint16_t channel, const std::string& exchange, const std::string& key, bool mandatory,
                 bool immediate, const Publishing& message);
  Status ack(std::uint16_t channel, std::uint64_t tag, bool multiple);
  // Puts the channel in confirm mode: the broker then confirms (or refuses) every publication.
  Status confirmSelect(std::uint16_t channel);
  // Closes the connection for good; the sink hears nothing of it.
  Status close();

 private:
  Wire() = default;
  void handle(FrameEvent event);
  Error replyError(std::uint16_t channel, const amqp_rpc_reply_t& reply);
  Error libraryError(int status);
  void lose(Error error);

  amqp_connection_state_t conn_ = nullptr;
  FrameReader frames_;
  Sink sink_;
  int fd_ = -1;
  int heartbeat_ = 0;
  std::uint16_t channelMax_ = 0;
  bool tls_ = false;
  bool lost_ = false;
};

}  // namespace ombrix::bus::detail
