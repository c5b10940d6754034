#include "bus/socket.hpp"

#include <vector>

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

namespace ombrix::bus {

Result<Url> parseUrl(const std::string& uri) {
  std::vector<char> buf(uri.begin(), uri.end());
  buf.push_back('\0');
  amqp_connection_info info{};
  amqp_default_connection_info(&info);
  if (int status = amqp_parse_url(buf.data(), &info); status != AMQP_STATUS_OK) {
    return fail(fmt::format("invalid AMQP URI: {}", amqp_error_string2(status)));
  }
  Url url{info.host, info.port, info.user, info.password, info.vhost, info.ssl != 0};
  // "amqp://host/" names no virtual host: use the default one, as "amqp://host" does.
  if (url.vhost.empty()) url.vhost.assign(1, '/');
  return url;
}

timeval toTimeval(std::chrono::milliseconds d) {
  return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

Result<amqp_connection_state_t> openSocket(const Url& url, std::chrono::milliseconds connectTimeout) {
  amqp_connection_state_t conn = amqp_new_connection();
  if (conn == nullptr) return fail("out of memory");
  auto abandon = [&](Error e) -> Result<amqp_connection_state_t> {
    amqp_destroy_connection(conn);
    return fail(std::move(e));
  };
  amqp_socket_t* socket = url.tls ? amqp_ssl_socket_new(conn) : amqp_tcp_socket_new(conn);
  if (socket == nullptr) return abandon(Error("could not create a socket"));
  if (url.tls) {
    // The library checks the peer and its host name, but against no trust store unless told.
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
    if (ctx == nullptr || SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return abandon(Error("could not load the system trust store"));
    }
  }
  timeval connect = toTimeval(connectTimeout);
  if (int status = amqp_socket_open_noblock(socket, url.host.c_str(), url.port, &connect); status != AMQP_STATUS_OK) {
    return abandon(Error(amqp_error_string2(status)));
  }
  return conn;
}

}  // namespace ombrix::bus
