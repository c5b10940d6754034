#pragma once
// rabbitmq-c's byte spans to and from strings.
#include <string>

#include <amqp.h>

namespace ombrix::bus::detail {

// A view of `s` for the library, which does not write through it.
inline amqp_bytes_t bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

inline std::string text(amqp_bytes_t b) {
  return b.len ? std::string(static_cast<const char*>(b.bytes), b.len) : std::string();
}

}  // namespace ombrix::bus::detail
