// The requester of the redelivery load check: publishes print requests at a steady rate, each
// persistent and confirmed, with a unique correlation id, through broker restarts and forced
// closes (it reconnects on its own), and collects the replies on a durable reply queue.
//
// usage: redelivery_client URL QUEUE SECONDS RATE OUTDIR
// Writes OUTDIR/confirmed (ids the broker confirmed), OUTDIR/unconfirmed (ids whose publish or
// confirm went down with a connection: in doubt, not counted as lost) and OUTDIR/replies (the
// correlation id of every reply, in arrival order). Ids are "load-<n>", bodies "job load-<n>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include "support/amqp_session.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

amqp_bytes_t bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string text(amqp_bytes_t b) { return b.len ? std::string(static_cast<const char*>(b.bytes), b.len) : ""; }

const std::string kReplies = "redelivery-bench-replies";

class Session {
 public:
  ~Session() { drop(); }

  bool open(const amqp_connection_info& info, const std::string& queue) {
    drop();
    conn_ = ombrix::testing::openSession(info);
    if (conn_ == nullptr) return false;
    // The served queue as the service declares it, so that nothing published before the service
    // subscribes is dropped as unroutable.
    if (!ombrix::testing::declareDurable(conn_, queue.c_str(), "classic")) return drop();
    amqp_queue_declare(conn_, 1, bytes(kReplies), 0, 1, 0, 0, amqp_empty_table);
    if (!ok()) return drop();
    amqp_basic_consume(conn_, 1, bytes(kReplies), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
    if (!ok()) return drop();
    amqp_confirm_select(conn_, 1);
    if (!ok()) return drop();
    nextTag_ = 1;
    return true;
  }

  bool isOpen() const { return conn_ != nullptr; }

  // Publishes and waits for the broker's confirm: true confirmed, false nacked or in doubt.
  bool publishConfirmed(const std::string& queue, const std::string& id, const std::string& body,
                        std::vector<std::string>& replies) {
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.reply_to = bytes(kReplies);
    props.correlation_id = bytes(id);
    props.delivery_mode = 2;
    if (amqp_basic_publish(conn_, 1, amqp_empty_bytes, bytes(queue), 0, 0, &props, bytes(body)) != AMQP_STATUS_OK) {
      drop();
      return false;
    }
    const std::uint64_t tag = nextTag_++;
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      auto frame = next(100ms, replies);
      if (!isOpen()) return false;
      if (!frame) continue;
      if (frame->id == AMQP_BASIC_ACK_METHOD && frame->tag >= tag) return true;
      if (frame->id == AMQP_BASIC_NACK_METHOD && frame->tag >= tag) return false;
    }
    drop();  // no confirm within 10 s: treat the connection as gone
    return false;
  }

  // Reads what arrives for `wait`, collecting replies.
  void collect(std::chrono::milliseconds wait, std::vector<std::string>& replies) {
    auto deadline = Clock::now() + wait;
    while (isOpen() && Clock::now() < deadline) next(50ms, replies);
  }

 private:
  struct Method {
    amqp_method_number_t id;
    std::uint64_t tag;
  };

  std::optional<Method> next(std::chrono::milliseconds wait, std::vector<std::string>& replies) {
    amqp_frame_t frame;
    timeval timeout{0, static_cast<suseconds_t>(std::chrono::microseconds(wait).count())};
    amqp_maybe_release_buffers(conn_);
    int status = amqp_simple_wait_frame_noblock(conn_, &frame, &timeout);
    if (status == AMQP_STATUS_TIMEOUT) return std::nullopt;
    if (status != AMQP_STATUS_OK || frame.frame_type != AMQP_FRAME_METHOD) {
      if (status != AMQP_STATUS_OK) drop();
      return std::nullopt;
    }
    switch (frame.payload.method.id) {
      case AMQP_BASIC_ACK_METHOD:
        return Method{AMQP_BASIC_ACK_METHOD,
                      static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded)->delivery_tag};
      case AMQP_BASIC_NACK_METHOD:
        return Method{AMQP_BASIC_NACK_METHOD,
                      static_cast<amqp_basic_nack_t*>(frame.payload.method.decoded)->delivery_tag};
      case AMQP_BASIC_DELIVER_METHOD: {
        amqp_message_t message;
        if (amqp_read_message(conn_, frame.channel, &message, 0).reply_type != AMQP_RESPONSE_NORMAL) {
          drop();
          return std::nullopt;
        }
        replies.push_back(text(message.properties.correlation_id));
        amqp_destroy_message(&message);
        return std::nullopt;
      }
      default:  // connection.close, channel.close and the like: start again
        drop();
        return std::nullopt;
    }
  }

  bool ok() { return amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL; }

  bool drop() {
    if (conn_ != nullptr) amqp_destroy_connection(conn_);
    conn_ = nullptr;
    return false;
  }

  amqp_connection_state_t conn_ = nullptr;
  std::uint64_t nextTag_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: redelivery_client URL QUEUE SECONDS RATE OUTDIR\n");
    return 2;
  }
  std::vector<char> url(argv[1], argv[1] + std::strlen(argv[1]) + 1);
  amqp_connection_info info;
  if (amqp_parse_url(url.data(), &info) != AMQP_STATUS_OK) return 2;
  const std::string queue = argv[2];
  const auto duration = std::chrono::seconds(std::atoi(argv[3]));
  const auto period = std::chrono::microseconds(1'000'000 / std::max(1, std::atoi(argv[4])));
  const std::string out = argv[5];

  std::ofstream confirmed(out + "/confirmed"), unconfirmed(out + "/unconfirmed");
  std::vector<std::string> replies;
  Session session;
  const auto begin = Clock::now();
  auto slot = begin;
  int n = 0, confirmedCount = 0, doubtCount = 0;
  while (Clock::now() - begin < duration) {
    if (!session.isOpen() && !session.open(info, queue)) {
      std::this_thread::sleep_for(500ms);
      slot = Clock::now();  // the slots missed while the broker was away are not made up
      continue;
    }
    const std::string id = "load-" + std::to_string(n++);
    if (session.publishConfirmed(queue, id, "job " + id, replies)) {
      confirmed << id << '\n' << std::flush;
      ++confirmedCount;
    } else {
      unconfirmed << id << '\n' << std::flush;
      ++doubtCount;
    }
    slot += period;
    if (auto now = Clock::now(); slot > now)
      session.collect(std::chrono::duration_cast<std::chrono::milliseconds>(slot - now), replies);
  }
  // The replies of the service's backlog, until none has come for 30 s.
  for (auto last = Clock::now(); Clock::now() - last < 30s;) {
    const auto before = replies.size();
    if (!session.isOpen() && !session.open(info, queue)) std::this_thread::sleep_for(500ms);
    session.collect(1s, replies);
    if (replies.size() != before) last = Clock::now();
  }
  std::ofstream replyFile(out + "/replies");
  for (const auto& r : replies) replyFile << r << '\n';
  std::printf("sent %d: %d confirmed, %d in doubt; %zu replies\n", n, confirmedCount, doubtCount, replies.size());
  return 0;
}
