// The fleet benchmark's watch, one connection: waits until the broker accepts a login (a try every
// 50 ms), then puts one request in each of the COUNT queues PREFIX0.. and counts the replies.
// Prints "login <unix time>" and then "replies COUNT/COUNT <seconds from the login to the last
// reply> first <s> half <s> 90% <s>"; exits 1 when not all replies came within TIMEOUT seconds.
// usage: fleet_probe URL PREFIX COUNT TIMEOUT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <amqp.h>
#include <amqp_tcp_socket.h>

namespace {

using Clock = std::chrono::steady_clock;

// Points into the string without copying, so a temporary argument is good only until the end of
// the full expression that uses it.
amqp_bytes_t bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

// Tries without limit and returns only a logged-in connection, which the caller then owns. Each
// try starts from a new connection object and destroys it on failure.
amqp_connection_state_t login(const amqp_connection_info& info) {
  for (;;) {
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    timeval timeout{1, 0};
    if (amqp_socket_open_noblock(socket, info.host, info.port, &timeout) == AMQP_STATUS_OK) {
      // The connect timeout does not cover the login. This limits the handshake to 1 s too, so a
      // broker that accepts the socket but stays silent cannot stall the retries.
      amqp_set_handshake_timeout(conn, &timeout);
      if (amqp_login(conn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password)
              .reply_type == AMQP_RESPONSE_NORMAL)
        return conn;
    }
    amqp_destroy_connection(conn);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: fleet_probe URL PREFIX COUNT TIMEOUT\n");
    return 2;
  }
  std::vector<char> url(argv[1], argv[1] + std::strlen(argv[1]) + 1);
  amqp_connection_info info;
  if (amqp_parse_url(url.data(), &info) != AMQP_STATUS_OK) return 2;
  const std::string prefix = argv[2];
  const int count = std::atoi(argv[3]);
  const auto timeout = std::chrono::seconds(std::atoi(argv[4]));

  amqp_connection_state_t conn = login(info);
  // The steady clock is the base for all durations and for the deadline; the wall clock is only
  // printed.
  const auto t0 = Clock::now();
  std::printf("login %.3f\n", std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::fflush(stdout);
  // A COUNT of 0 makes this a pure wait for the broker's login.
  if (count == 0) return 0;
  amqp_channel_open(conn, 1);
  // RabbitMQ's direct reply-to pseudo-queue: nothing is declared, but the consumer must be in
  // no-ack mode, on the same channel as the publishes, and started before them.
  const std::string replyTo = "amq.rabbitmq.reply-to";
  amqp_basic_consume(conn, 1, bytes(replyTo), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
  if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) {
    std::fprintf(stderr, "cannot consume replies\n");
    return 1;
  }
  const std::string body = "version";
  for (int i = 0; i < count; ++i) {
    const std::string id = std::to_string(i);
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG;
    props.reply_to = bytes(replyTo);
    props.correlation_id = bytes(id);
    // The index serves as queue suffix and correlation id alike: request 7 goes to PREFIX7 and its
    // reply is recognised by "7".
    if (amqp_basic_publish(conn, 1, amqp_empty_bytes, bytes(prefix + id), 0, 0, &props, bytes(body)) != AMQP_STATUS_OK) {
      std::fprintf(stderr, "publish failed\n");
      return 1;
    }
  }
  // Holds distinct ids, so a queue that answers twice counts once.
  std::set<int> answered;
  std::vector<double> at;
  while (static_cast<int>(answered.size()) < count) {
    // The time allowed runs from the login, not from the last reply, so the publishing above uses
    // part of it.
    auto left = timeout - (Clock::now() - t0);
    if (left <= Clock::duration::zero()) break;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    // timeval wants whole seconds and the rest apart: 2,500,000 us becomes 2 s and 500,000 us.
    timeval wait{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    amqp_envelope_t envelope;
    amqp_maybe_release_buffers(conn);
    auto reply = amqp_consume_message(conn, &envelope, &wait, 0);
    // Running out of time is not an error here: the partial tally is still printed and the exit
    // code becomes 1. A lost connection returns without a tally.
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) break;
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      std::fprintf(stderr, "reply consumer lost\n");
      return 1;
    }
    const auto& p = envelope.message.properties;
    if (p._flags & AMQP_BASIC_CORRELATION_ID_FLAG) {
      int id = std::atoi(std::string(static_cast<char*>(p.correlation_id.bytes), p.correlation_id.len).c_str());
      // Only an id's first reply adds a time. Times are appended as replies arrive, so the vector
      // is already in ascending order.
      if (answered.insert(id).second) at.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    amqp_destroy_envelope(&envelope);
  }
  // Relies on that order to pick by rounded-down index: with 10 replies, 0.5 gives element 4 and
  // 0.9 element 8. With no replies it yields -1.
  auto q = [&](double f) { return at.empty() ? -1.0 : at[static_cast<std::size_t>(f * static_cast<double>(at.size() - 1))]; };
  std::printf("replies %zu/%d %.1f first %.1f half %.1f 90%% %.1f\n", answered.size(), count, q(1.0), q(0.0), q(0.5),
              q(0.9));
  return static_cast<int>(answered.size()) == count ? 0 : 1;
}
