#include "bus/socket.hpp"

#include <algorithm>
#include <vector>

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "bus/bytes.hpp"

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

namespace {

// The addresses `host` resolves to, numeric, in the resolver's order; empty when it resolves to
// one address, which the library then dials by name. A name that does not resolve fails as the
// library's own lookup would, without a second one.
Result<std::vector<std::string>> severalAddresses(const std::string& host, int port) {
  addrinfo hint{};
  hint.ai_family = AF_UNSPEC;
  hint.ai_socktype = SOCK_STREAM;
  hint.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hint, &list) != 0)
    return fail(amqp_error_string2(AMQP_STATUS_HOSTNAME_RESOLUTION_FAILED));
  std::vector<std::string> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char numeric[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (std::find(out.begin(), out.end(), numeric) == out.end()) out.emplace_back(numeric);
  }
  ::freeaddrinfo(list);
  if (out.size() < 2) out.clear();
  return out;
}

// The socket to `address`: the URL's host, or one of its numeric addresses.
Result<amqp_connection_state_t> openSocketTo(const Url& url, const std::string& address,
                                             std::chrono::milliseconds connectTimeout) {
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
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
    if (ctx == nullptr || SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return abandon(Error("could not load the system trust store"));
    }
    // Dialled by address, the library would check the certificate against the address: OpenSSL
    // checks it against the URL's host instead, as it verifies the peer.
    const bool byAddress = address != url.host;
    amqp_ssl_socket_set_verify_hostname(socket, byAddress ? 0 : 1);
    if (byAddress && X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(ctx), url.host.c_str(), 0) != 1) {
      return abandon(Error("could not set the host name to verify"));
    }
  }
  timeval connect = toTimeval(connectTimeout);
  if (int status = amqp_socket_open_noblock(socket, address.c_str(), url.port, &connect); status != AMQP_STATUS_OK) {
    return abandon(Error(amqp_error_string2(status)));
  }
  return conn;
}

}  // namespace

// One name for a cluster may stand for one address per node. The library tries a name's addresses
// in turn under one deadline for them all: a refused address (a node down) is passed at once, but
// a black-holed one (a node cut off, its SYNs dropped) takes the whole connect time-out and the
// addresses after it are never tried. So each address is tried here, in the resolver's order,
// with the connect time-out of its own.
Result<amqp_connection_state_t> openSocket(const Url& url, std::chrono::milliseconds connectTimeout) {
  auto addresses = severalAddresses(url.host, url.port);
  if (!addresses) return fail(addresses.error());
  if (addresses->empty()) return openSocketTo(url, url.host, connectTimeout);
  Result<amqp_connection_state_t> opened = fail("no address");
  for (const auto& address : *addresses)
    if ((opened = openSocketTo(url, address, connectTimeout))) break;
  return opened;
}

EncodedTable::EncodedTable(const Table& table) {
  entries_.reserve(table.size());
  for (const auto& [key, value] : table) {
    amqp_table_entry_t e{};
    e.key = detail::bytes(key);
    if (const auto* flag = std::get_if<bool>(&value.value)) {
      e.value.kind = AMQP_FIELD_KIND_BOOLEAN;
      e.value.value.boolean = *flag;
    } else if (const auto* number = std::get_if<std::int64_t>(&value.value)) {
      e.value.kind = AMQP_FIELD_KIND_I64;
      e.value.value.i64 = *number;
    } else {
      e.value.kind = AMQP_FIELD_KIND_UTF8;
      e.value.value.bytes = detail::bytes(std::get<std::string>(value.value));
    }
    entries_.push_back(e);
  }
  table_.num_entries = static_cast<int>(entries_.size());
  table_.entries = entries_.empty() ? nullptr : entries_.data();
}

}  // namespace ombrix::bus
