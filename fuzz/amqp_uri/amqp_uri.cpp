// AMQP URIs: the broker connection string as the back office issues it, through the parser the
// broker connection dials with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bus/socket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string uri(reinterpret_cast<const char*>(data), size);
  auto url = ombrix::bus::parseUrl(uri);
  // A parsed URI always names a virtual host and a port a socket can take.
  if (url && (url->vhost.empty() || url->port < 0 || url->port > 65535)) std::abort();
  return 0;
}
