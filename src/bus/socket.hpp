#pragma once
// The broker's address and the socket to it: the service's connections and the doctor's check
// reach the broker the same way (plain TCP or TLS verified against the system's trust store).
#include <chrono>
#include <string>
#include <vector>

#include <amqp.h>

#include "bus/message.hpp"

#include "platform/error.hpp"

namespace ombrix::bus {

struct Url {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string vhost;
  bool tls = false;
};

// Parses an amqp:// or amqps:// URI. The error text never repeats the URI (it holds a password).
Result<Url> parseUrl(const std::string& uri);

// A library connection whose socket is connected to `url` (TCP's connect bounded by
// `connectTimeout`, for each address when the host has several; with TLS the broker's certificate
// and host name verified), not logged in yet. The caller owns it (amqp_destroy_connection).
Result<amqp_connection_state_t> openSocket(const Url& url, std::chrono::milliseconds connectTimeout);

// Keeps the entries of an amqp_table_t made from `table` alive for one call; `table` must outlive it.
class EncodedTable {
 public:
  explicit EncodedTable(const Table& table);
  amqp_table_t get() const { return table_; }

 private:
  std::vector<amqp_table_entry_t> entries_;
  amqp_table_t table_{};
};

timeval toTimeval(std::chrono::milliseconds d);

}  // namespace ombrix::bus
