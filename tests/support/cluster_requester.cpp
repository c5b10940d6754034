// A back office's requester for the cluster fault test and bench: RATE requests a second to each
// queue named, each persistent, `mandatory` and confirmed, with a correlation id of its own; the
// replies come back on a quorum queue, so that none is lost with a node. It reconnects (through
// the load balancer) whenever its connection goes. After SECONDS it waits until every confirmed
// request has its reply or no reply has come for 30 s.
//
// usage: cluster_requester URL SECONDS RATE OUTDIR QUEUE...   (SECONDS 0: until OUTDIR/stop exists)
// Bodies: "version" to a queue named "*-main", "job <id>" (printed by the box) to any other.
// OUTDIR/sent: "<id> <queue> <ms> confirmed|returned|nacked|doubt" (ms since the start; doubt: the
// connection went before the broker's word); OUTDIR/replies: "<id> <ms>" per reply, in arrival order
// (a reply the broker redelivers is not counted again).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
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

const std::string kReplies = "cluster-requester-replies";
const Clock::time_point kBegin = Clock::now();

long long ms() { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - kBegin).count(); }
amqp_bytes_t bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string text(amqp_bytes_t b) { return b.len ? std::string(static_cast<const char*>(b.bytes), b.len) : ""; }

struct Request {
  std::string queue;
  long long sentMs = 0;
  bool returned = false;
};

class Requester {
 public:
  Requester(amqp_connection_info info, const std::string& out) : info_(info), sent_(out + "/sent"), replies_(out + "/replies") {}
  ~Requester() { drop(); }

  bool open() {
    drop();
    conn_ = ombrix::testing::openSession(info_);
    if (conn_ == nullptr) return false;
    if (!ombrix::testing::declareDurable(conn_, kReplies.c_str(), "quorum")) return drop();
    amqp_basic_qos(conn_, 1, 0, 200, 0);
    if (!ok()) return drop();
    amqp_basic_consume(conn_, 1, bytes(kReplies), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    if (!ok()) return drop();
    amqp_confirm_select(conn_, 1);
    if (!ok()) return drop();
    nextTag_ = 1;
    return true;
  }
  bool isOpen() const { return conn_ != nullptr; }

  void publish(const std::string& queue, const std::string& id, const std::string& body) {
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.reply_to = bytes(kReplies);
    props.correlation_id = bytes(id);
    props.delivery_mode = 2;
    requests_[id] = Request{queue, ms(), false};
    if (amqp_basic_publish(conn_, 1, amqp_empty_bytes, bytes(queue), 1, 0, &props, bytes(body)) != AMQP_STATUS_OK) {
      settle(id, "doubt");
      drop();
      return;
    }
    pending_[nextTag_++] = id;
  }

  // Reads what comes for `wait`: confirms, returns and replies.
  void collect(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (isOpen() && Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      timeval timeout{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      amqp_frame_t frame;
      amqp_maybe_release_buffers(conn_);
      int status = amqp_simple_wait_frame_noblock(conn_, &frame, &timeout);
      if (status == AMQP_STATUS_TIMEOUT) break;
      if (status != AMQP_STATUS_OK) {
        drop();
        break;
      }
      if (frame.frame_type != AMQP_FRAME_METHOD) continue;
      handle(frame);
    }
  }

  std::size_t awaited() const {  // confirmed requests without a reply yet
    std::size_t n = 0;
    for (const auto& id : confirmed_) n += replied_.contains(id) ? 0 : 1;
    return n;
  }
  std::size_t replies() const { return replyCount_; }

 private:
  void handle(const amqp_frame_t& frame) {
    switch (frame.payload.method.id) {
      case AMQP_BASIC_ACK_METHOD: {
        auto* a = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
        settleUpTo(a->delivery_tag, a->multiple, false);
        break;
      }
      case AMQP_BASIC_NACK_METHOD: {
        auto* n = static_cast<amqp_basic_nack_t*>(frame.payload.method.decoded);
        settleUpTo(n->delivery_tag, n->multiple, true);
        break;
      }
      case AMQP_BASIC_RETURN_METHOD:
      case AMQP_BASIC_DELIVER_METHOD: {
        const bool isReturn = frame.payload.method.id == AMQP_BASIC_RETURN_METHOD;
        const auto* deliver = isReturn ? nullptr : static_cast<amqp_basic_deliver_t*>(frame.payload.method.decoded);
        const std::uint64_t tag = deliver ? deliver->delivery_tag : 0;
        const bool redelivered = deliver && deliver->redelivered;
        amqp_message_t message;
        if (amqp_read_message(conn_, frame.channel, &message, 0).reply_type != AMQP_RESPONSE_NORMAL) {
          drop();
          return;
        }
        const std::string id = text(message.properties.correlation_id);
        amqp_destroy_message(&message);
        if (isReturn) {
          if (auto it = requests_.find(id); it != requests_.end()) it->second.returned = true;
        } else {
          // A reply the broker hands back (this side's acknowledgement went with a node) is one
          // already counted; a second reply from the box comes as a message of its own.
          if (!(redelivered && replied_.contains(id))) {
            replies_ << id << ' ' << ms() << '\n' << std::flush;
            replied_.insert(id);
            ++replyCount_;
          }
          amqp_basic_ack(conn_, 1, tag, 0);
        }
        break;
      }
      default:  // connection.close, channel.close: start again
        drop();
    }
  }

  void settleUpTo(std::uint64_t tag, bool multiple, bool nack) {
    for (auto it = pending_.begin(); it != pending_.end() && it->first <= tag;) {
      if (!multiple && it->first != tag) {
        ++it;
        continue;
      }
      const auto& r = requests_[it->second];
      settle(it->second, r.returned ? "returned" : nack ? "nacked" : "confirmed");
      it = pending_.erase(it);
    }
  }

  void settle(const std::string& id, const char* how) {
    const auto& r = requests_[id];
    sent_ << id << ' ' << r.queue << ' ' << r.sentMs << ' ' << how << '\n' << std::flush;
    if (std::strcmp(how, "confirmed") == 0) confirmed_.insert(id);
    requests_.erase(id);
  }

  bool ok() { return amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL; }
  bool drop() {
    for (const auto& [tag, id] : pending_) settle(id, "doubt");
    pending_.clear();
    if (conn_ != nullptr) amqp_destroy_connection(conn_);
    conn_ = nullptr;
    return false;
  }

  amqp_connection_info info_;
  std::ofstream sent_, replies_;
  amqp_connection_state_t conn_ = nullptr;
  std::uint64_t nextTag_ = 1;
  std::map<std::uint64_t, std::string> pending_;  // publication tag -> id, awaiting the broker's word
  std::map<std::string, Request> requests_;
  std::set<std::string> confirmed_, replied_;
  std::size_t replyCount_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: cluster_requester URL SECONDS RATE OUTDIR QUEUE...\n");
    return 2;
  }
  std::vector<char> url(argv[1], argv[1] + std::strlen(argv[1]) + 1);
  amqp_connection_info info;
  if (amqp_parse_url(url.data(), &info) != AMQP_STATUS_OK) return 2;
  const auto duration = std::chrono::seconds(std::atoi(argv[2]));
  const long rate = std::max(1, std::atoi(argv[3]));
  const std::string stopFile = std::string(argv[4]) + "/stop";
  auto sending = [&] {
    if (duration.count() > 0) return Clock::now() - kBegin < duration;
    return !std::ifstream(stopFile).good();
  };
  Requester requester(info, argv[4]);
  std::vector<std::string> queues(argv + 5, argv + argc);

  // Each second RATE requests to every queue, spread over the second.
  const auto period = std::chrono::microseconds(1'000'000 / (rate * static_cast<long>(queues.size())));
  auto slot = Clock::now();
  std::size_t n = 0;
  while (sending()) {
    if (!requester.isOpen() && !requester.open()) {
      std::this_thread::sleep_for(200ms);
      continue;
    }
    const std::string& queue = queues[n % queues.size()];
    const std::string id = "r-" + std::to_string(n++);
    requester.publish(queue, id, queue.ends_with("-main") ? "version" : "job " + id);
    slot += period;
    if (auto now = Clock::now(); slot > now) {
      requester.collect(std::chrono::duration_cast<std::chrono::milliseconds>(slot - now));
    } else {
      slot = now;  // slots missed while reconnecting are not made up
    }
  }
  for (auto last = Clock::now(); requester.awaited() > 0 && Clock::now() - last < 30s;) {
    const auto before = requester.replies();
    if (!requester.isOpen() && !requester.open()) std::this_thread::sleep_for(200ms);
    requester.collect(500ms);
    if (requester.replies() != before) last = Clock::now();
  }
  std::printf("sent %zu requests; %zu replies; %zu confirmed requests without a reply\n", n, requester.replies(),
              requester.awaited());
  return 0;
}
