// The floor for the bus benchmark: the least a rabbitmq-c server can do for the same work as a
// served device queue (the same declaration, prefetch, exclusive consumer, reply and
// acknowledgement), on one thread with no recovery.
// usage: bus_floor_echo URL QUEUE
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <amqp.h>
#include <amqp_tcp_socket.h>

namespace {

// Makes a view, not a copy: the string has to stay alive and unchanged while the library reads it.
amqp_bytes_t bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

// Judges the most recent RPC on the connection, so it has to follow the call it names before
// another one is made.
bool ok(amqp_connection_state_t conn, const char* what) {
  if (amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL) return true;
  std::fprintf(stderr, "%s failed\n", what);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bus_floor_echo URL QUEUE\n");
    return 2;
  }
  // The parsed host, user and password point into this buffer, which the parser modifies; it must
  // stay in place until the login is done.
  std::vector<char> url(argv[1], argv[1] + std::strlen(argv[1]) + 1);
  amqp_connection_info info;
  if (amqp_parse_url(url.data(), &info) != AMQP_STATUS_OK) return 2;
  const std::string queue = argv[2];

  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) return 1;
  if (amqp_login(conn, "/", AMQP_DEFAULT_MAX_CHANNELS, AMQP_DEFAULT_FRAME_SIZE, 10, AMQP_SASL_METHOD_PLAIN, info.user,
                 info.password)
          .reply_type != AMQP_RESPONSE_NORMAL) {
    return 1;
  }
  amqp_channel_open(conn, 1);
  if (!ok(conn, "channel.open")) return 1;
  // The argument table only points at this entry, which therefore has to live through the declare
  // call. The broker refuses to redeclare an existing queue with a different type.
  amqp_table_entry_t type{};
  type.key = amqp_cstring_bytes("x-queue-type");
  type.value.kind = AMQP_FIELD_KIND_UTF8;
  type.value.value.bytes = amqp_cstring_bytes("classic");
  // Durable, neither exclusive nor auto-delete: the queue stays when this process ends.
  amqp_queue_declare(conn, 1, bytes(queue), 0, 1, 0, 0, amqp_table_t{1, &type});
  if (!ok(conn, "queue.declare")) return 1;
  // Prefetch 1 holds the next request back until the current one is acknowledged. It is set before
  // basic.consume because RabbitMQ applies it to consumers started afterwards.
  amqp_basic_qos(conn, 1, 0, 1, 0);
  if (!ok(conn, "basic.qos")) return 1;
  const std::string tag = "consumer-" + queue;
  amqp_basic_consume(conn, 1, bytes(queue), bytes(tag), 0, 0, 1, amqp_empty_table);
  if (!ok(conn, "basic.consume")) return 1;

  const std::string version = "v0.1.1\n", unknown = "unknown action";
  for (;;) {
    amqp_envelope_t envelope;
    amqp_maybe_release_buffers(conn);
    // The null timeout blocks until something arrives; any result but a delivery ends the process,
    // as there is no reconnect.
    auto reply = amqp_consume_message(conn, &envelope, nullptr, 0);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) return 1;
    const auto& in = envelope.message;
    // The length is compared first, so memcmp never reads past a shorter body, and a longer one
    // such as "version2" counts as unknown.
    bool isVersion = in.body.len == 7 && std::memcmp(in.body.bytes, "version", 7) == 0;
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    if (in.properties._flags & AMQP_BASIC_CORRELATION_ID_FLAG) {
      props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
      // Borrowed from the envelope, which is why the envelope is destroyed only after the publish.
      props.correlation_id = in.properties.correlation_id;
    }
    amqp_bytes_t to = in.properties._flags & AMQP_BASIC_REPLY_TO_FLAG ? in.properties.reply_to : amqp_empty_bytes;
    amqp_basic_publish(conn, 1, amqp_empty_bytes, to, 0, 0, &props, bytes(isVersion ? version : unknown));
    // Acknowledged after the reply is published: if the process dies in between, the broker
    // delivers the request again instead of losing it.
    amqp_basic_ack(conn, 1, envelope.delivery_tag, 0);
    amqp_destroy_envelope(&envelope);
  }
}
