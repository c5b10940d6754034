// The real broker seam: one short connection with rabbitmq-c, read-only. It logs in as the
// service does (amqp or amqps, the certificate and host name verified against the system's trust
// store) and declares each queue passively, which creates nothing and gives its consumer count.
#include <chrono>
#include <cstring>

#include <amqp.h>
#include <sys/time.h>

#include <fmt/format.h>

#include "bus/errors.hpp"
#include "bus/server.hpp"
#include "bus/socket.hpp"
#include "doctor/seams.hpp"

namespace ombrix::doctor {
namespace {

using Clock = std::chrono::steady_clock;

struct Connection {
  amqp_connection_state_t conn = nullptr;
  bool open = false;
  ~Connection() {
    if (conn == nullptr) return;
    if (open) amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
  }
};

// Time left before the deadline, as the timeval rabbitmq-c takes. It never goes below one
// millisecond, so a passed deadline gives a very short timeout instead of a zero or negative one:
// 2.5 s left gives {2, 500000}, 300 µs left gives {0, 1000}.
timeval until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (left.count() < 1000) left = std::chrono::microseconds(1000);
  return {static_cast<time_t>(left.count() / 1'000'000), static_cast<suseconds_t>(left.count() % 1'000'000)};
}

// AMQP byte strings carry a length and no terminating zero, so the length must be passed along.
std::string text(amqp_bytes_t bytes) { return std::string(static_cast<const char*>(bytes.bytes), bytes.len); }

// The broker's words for a refused login or a closed channel.
std::string replyText(const amqp_rpc_reply_t& reply) {
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return amqp_error_string2(reply.library_error);
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
    // The method id tells which struct `decoded` points to, so it is checked before each cast.
    if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* c = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
      return fmt::format("{} {}", c->reply_code, text(c->reply_text));
    }
    if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      auto* c = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
      return fmt::format("{} {}", c->reply_code, text(c->reply_text));
    }
    return "unexpected reply from the broker";
  }
  // Also reached for a normal reply, when a declaration reports success but returned no result.
  return "no reply from the broker";
}

}  // namespace

Result<std::vector<QueueState>> InspectBroker(const std::string& uri, const std::vector<std::string>& queues,
                                              bool quorum) {
  const auto deadline = Clock::now() + kNetworkLimit;
  auto url = bus::parseUrl(uri);
  if (!url) return fail(url.error());

  // The socket as the service makes it: plain or TLS, verified against the system's trust store.
  auto socket = bus::openSocket(*url, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  if (!socket) return fail(socket.error());
  Connection c;
  c.conn = *socket;

  timeval limit = until(deadline);
  amqp_set_handshake_timeout(c.conn, &limit);
  amqp_set_rpc_timeout(c.conn, &limit);
  amqp_rpc_reply_t login = amqp_login(c.conn, url->vhost.c_str(), AMQP_DEFAULT_MAX_CHANNELS, AMQP_DEFAULT_FRAME_SIZE,
                                      0, AMQP_SASL_METHOD_PLAIN, url->user.c_str(), url->password.c_str());
  if (login.reply_type != AMQP_RESPONSE_NORMAL) return fail(replyText(login));
  c.open = true;

  std::vector<QueueState> states;
  amqp_channel_t channel = 0;
  // A channel's refusal, if that is what the broker answered.
  auto refusal = [](const amqp_rpc_reply_t& r) -> const amqp_channel_close_t* {
    if (r.reply_type != AMQP_RESPONSE_SERVER_EXCEPTION || r.reply.id != AMQP_CHANNEL_CLOSE_METHOD) return nullptr;
    return static_cast<const amqp_channel_close_t*>(r.reply.decoded);
  };
  auto closeOk = [&](amqp_channel_t ch) {
    amqp_channel_close_ok_t ok{};
    amqp_send_method(c.conn, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
  };
  // Any other answer ends the check; a closed connection is answered as the broker expects.
  auto failed = [&](const std::string& name, const amqp_rpc_reply_t& r) {
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t ok{};
      amqp_send_method(c.conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      c.open = false;
    }
    return fail(fmt::format("queue {}: {}", name, replyText(r)));
  };
  auto openChannel = [&]() -> Status {
    amqp_channel_open(c.conn, channel);
    if (auto opened = amqp_get_rpc_reply(c.conn); opened.reply_type != AMQP_RESPONSE_NORMAL)
      return fail(fmt::format("cannot open a channel: {}", replyText(opened)));
    return {};
  };
  // The service's own declaration of the queue, as a quorum queue or a classic one.
  auto declareAs = [&](const std::string& name, bool asQuorum) {
    const bus::Table table = bus::QueueArguments(asQuorum);
    const bus::EncodedTable args(table);
    amqp_queue_declare(c.conn, channel, amqp_cstring_bytes(name.c_str()), 0, 1, 0, 0, args.get());
    return amqp_get_rpc_reply(c.conn);
  };
  for (const auto& name : queues) {
    // A passive declaration of a missing queue closes its channel: each queue gets a fresh one.
    ++channel;
    limit = until(deadline);
    amqp_set_rpc_timeout(c.conn, &limit);
    if (auto opened = openChannel(); !opened) return fail(opened.error());
    QueueState state{name, false, 0, std::nullopt, ""};
    auto* ok = amqp_queue_declare(c.conn, channel, amqp_cstring_bytes(name.c_str()), /*passive=*/1, 0, 0, 0,
                                  amqp_empty_table);
    auto reply = amqp_get_rpc_reply(c.conn);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL || ok == nullptr) {
      const auto* missing = refusal(reply);
      if (missing == nullptr || missing->reply_code != AMQP_NOT_FOUND) return failed(name, reply);
      closeOk(channel);
      amqp_maybe_release_buffers(c.conn);
      states.push_back(std::move(state));
      continue;
    }
    state.exists = true;
    state.consumers = ok->consumer_count;
    // The service's own declaration of the queue that exists: the broker takes it unchanged when
    // the queue has these properties, and else says which type it has.
    if (auto same = declareAs(name, quorum); same.reply_type == AMQP_RESPONSE_NORMAL) {
      state.type = quorum ? "quorum" : "classic";
      amqp_channel_close(c.conn, channel, AMQP_REPLY_SUCCESS);
    } else if (const auto* refused = refusal(same)) {
      // Refused: the broker names the first argument that differs, not always the type. The
      // other type's declaration, on a channel of its own, tells it for sure.
      state.refused = text(refused->reply_text);
      closeOk(channel);
      ++channel;
      if (auto opened = openChannel(); !opened) return fail(opened.error());
      if (auto other = declareAs(name, !quorum); other.reply_type == AMQP_RESPONSE_NORMAL) {
        state.type = quorum ? "classic" : "quorum";
        state.refused.clear();
        amqp_channel_close(c.conn, channel, AMQP_REPLY_SUCCESS);
      } else if (const auto* closed = refusal(other)) {
        // Neither: the broker's own word on the type, when it gave it.
        if (auto type = bus::RefusedQueueType(bus::exception(closed->reply_code, text(closed->reply_text)), !quorum);
            type && *type != "classic" && *type != "quorum") {
          state.type = type;
          state.refused.clear();
        }
        closeOk(channel);
      } else {
        return failed(name, other);
      }
    } else {
      return failed(name, same);
    }
    amqp_maybe_release_buffers(c.conn);
    states.push_back(std::move(state));
  }
  return states;
}

}  // namespace ombrix::doctor
