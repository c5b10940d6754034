// The requester of the bus benchmark: sequential "version" round trips, each waiting for its
// reply; prints the median and 99th percentile latency and the request rate.
// usage: bus_bench_client URL QUEUE [REQUESTS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <amqp.h>
#include <amqp_tcp_socket.h>

namespace {
// The result borrows the string's buffer, so the string must outlive each call that reads it.
amqp_bytes_t bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bus_bench_client URL QUEUE [REQUESTS]\n");
    return 2;
  }
  // amqp_parse_url cuts the text up in place and leaves info pointing into it, so it needs a
  // writable copy, final NUL included, that lives as long as info is used.
  std::vector<char> url(argv[1], argv[1] + std::strlen(argv[1]) + 1);
  amqp_connection_info info;
  if (amqp_parse_url(url.data(), &info) != AMQP_STATUS_OK) return 2;
  const std::string queue = argv[2];
  const int requests = argc > 3 ? std::atoi(argv[3]) : 5000;
  const int warmup = 200;

  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) return 1;
  if (amqp_login(conn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password)
          .reply_type != AMQP_RESPONSE_NORMAL) {
    return 1;
  }
  amqp_channel_open(conn, 1);
  // With no name given the broker picks one; exclusive and auto-delete are set, so the queue goes
  // away with this connection.
  auto* declared = amqp_queue_declare(conn, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
  if (declared == nullptr) return 1;
  // Copied out because the declare result lies in library memory that amqp_maybe_release_buffers
  // may recycle in the loop.
  const std::string replyTo(static_cast<char*>(declared->queue.bytes), declared->queue.len);
  // no_ack is 1: replies need no acknowledgement, which keeps that traffic out of the timing.
  amqp_basic_consume(conn, 1, bytes(replyTo), amqp_empty_bytes, 0, 1, 1, amqp_empty_table);

  std::vector<double> micros;
  micros.reserve(requests);
  const std::string body = "version";
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < warmup + requests; ++i) {
    // Restarting the clock here keeps the 200 warm-up trips out of the rate, just as the check at
    // the loop's end keeps them out of the latencies.
    if (i == warmup) begin = std::chrono::steady_clock::now();
    std::string id = std::to_string(i);
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG;
    props.reply_to = bytes(replyTo);
    props.correlation_id = bytes(id);
    auto start = std::chrono::steady_clock::now();
    amqp_basic_publish(conn, 1, amqp_empty_bytes, bytes(queue), 0, 0, &props, bytes(body));
    amqp_envelope_t envelope;
    timeval timeout{10, 0};
    amqp_maybe_release_buffers(conn);
    if (amqp_consume_message(conn, &envelope, &timeout, 0).reply_type != AMQP_RESPONSE_NORMAL) {
      std::fprintf(stderr, "no reply to request %d\n", i);
      return 1;
    }
    auto end = std::chrono::steady_clock::now();
    const auto& corr = envelope.message.properties.correlation_id;
    // Only one request is outstanding at a time, so the next delivery must carry its id; otherwise
    // the time measured would belong to another request.
    if (std::string(static_cast<char*>(corr.bytes), corr.len) != id) {
      std::fprintf(stderr, "reply out of order at %d\n", i);
      return 1;
    }
    amqp_destroy_envelope(&envelope);
    if (i >= warmup) micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  // Read before the sort, so that sorting does not count towards the rate.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::sort(micros.begin(), micros.end());
  // Percentiles are picked by index from the sorted times: 5000 samples give elements 2500 and
  // 4950.
  std::printf("median %.0f us  p99 %.0f us  %.0f req/s  (%d requests)\n", micros[micros.size() / 2],
              micros[micros.size() * 99 / 100], requests / seconds, requests);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
  return 0;
}
