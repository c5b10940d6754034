#pragma once
// A plain rabbitmq-c session for the load programs (cluster_requester, bench/redelivery_client):
// connected within 2 s, logged in with a heartbeat of 10 s, channel 1 open.
#include <amqp.h>
#include <amqp_tcp_socket.h>

namespace ombrix::testing {

// None when the broker cannot be reached or refuses; the caller destroys what it gets.
inline amqp_connection_state_t openSession(const amqp_connection_info& info) {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  timeval timeout{2, 0};
  const bool open =
      socket != nullptr && amqp_socket_open_noblock(socket, info.host, info.port, &timeout) == AMQP_STATUS_OK &&
      amqp_login(conn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 10, AMQP_SASL_METHOD_PLAIN, info.user, info.password)
              .reply_type == AMQP_RESPONSE_NORMAL &&
      amqp_channel_open(conn, 1) != nullptr && amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL;
  if (open) return conn;
  amqp_destroy_connection(conn);
  return nullptr;
}

// Declares the durable queue `name` of `type` ("classic", "quorum") on channel 1; whether it worked.
inline bool declareDurable(amqp_connection_state_t conn, const char* name, const char* type) {
  amqp_table_entry_t entry{};
  entry.key = amqp_cstring_bytes("x-queue-type");
  entry.value.kind = AMQP_FIELD_KIND_UTF8;
  entry.value.value.bytes = amqp_cstring_bytes(type);
  amqp_queue_declare(conn, 1, amqp_cstring_bytes(name), 0, 1, 0, 0, amqp_table_t{1, &entry});
  return amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL;
}

}  // namespace ombrix::testing
