// The floor of the fleet benchmark: sets up COUNT queues PREFIX0.. (connection, channel, durable
// declaration, prefetch 1, exclusive subscription, as a served queue has them) as fast as the
// broker allows, from THREADS threads that each dial one after another without a pause (a refused
// try is made again 50 ms later). Prints "floor COUNT <seconds from the first accepted login to
// the last subscription> failed <tries that failed after a login>", then closes everything.
// usage: fleet_floor URL PREFIX COUNT THREADS
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <amqp.h>
#include <amqp_tcp_socket.h>

namespace {

using Clock = std::chrono::steady_clock;

amqp_bytes_t bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

bool ok(amqp_connection_state_t conn) { return amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: fleet_floor URL PREFIX COUNT THREADS\n");
    return 2;
  }
  std::vector<char> url(argv[1], argv[1] + std::strlen(argv[1]) + 1);
  amqp_connection_info info;
  if (amqp_parse_url(url.data(), &info) != AMQP_STATUS_OK) return 2;
  const std::string prefix = argv[2];
  const int count = std::atoi(argv[3]), threads = std::atoi(argv[4]);

  std::atomic<int> next{0}, failed{0};
  std::mutex m;
  std::optional<Clock::time_point> first;
  Clock::time_point last{};
  std::vector<amqp_connection_state_t> made;
  auto work = [&] {
    for (int i = next++; i < count; i = next++) {
      const std::string queue = prefix + std::to_string(i);
      for (;;) {
        amqp_connection_state_t conn = amqp_new_connection();
        amqp_socket_t* socket = amqp_tcp_socket_new(conn);
        if (amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK ||
            amqp_login(conn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password)
                    .reply_type != AMQP_RESPONSE_NORMAL) {
          amqp_destroy_connection(conn);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        {
          std::lock_guard lock(m);
          if (!first) first = Clock::now();
        }
        amqp_table_entry_t type{};
        type.key = amqp_cstring_bytes("x-queue-type");
        type.value.kind = AMQP_FIELD_KIND_UTF8;
        type.value.value.bytes = amqp_cstring_bytes("classic");
        const std::string tag = "consumer-" + queue;
        bool done = amqp_channel_open(conn, 1) && ok(conn) &&
                    amqp_queue_declare(conn, 1, bytes(queue), 0, 1, 0, 0, amqp_table_t{1, &type}) && ok(conn) &&
                    amqp_basic_qos(conn, 1, 0, 1, 0) && ok(conn) &&
                    amqp_basic_consume(conn, 1, bytes(queue), bytes(tag), 0, 0, 1, amqp_empty_table) && ok(conn);
        if (!done) {
          ++failed;
          amqp_destroy_connection(conn);
          continue;
        }
        std::lock_guard lock(m);
        last = Clock::now();
        made.push_back(conn);
        break;
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  std::printf("floor %d %.1f failed %d\n", count, first ? std::chrono::duration<double>(last - *first).count() : 0.0,
              failed.load());
  std::fflush(stdout);
  for (auto conn : made) amqp_destroy_connection(conn);
  return 0;
}
