// What the broker sends, as bytes on the socket: decoded by the library exactly as on a connection,
// read in pieces whose lengths the input's first byte sets, and the frames put together into
// messages by the connection's frame reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <amqp.h>

#include "bus/frame_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  amqp_connection_state_t conn = amqp_new_connection();
  amqp_frame_t frame{};
  const std::string header("AMQP\x00\x00\x09\x01", 8);
  (void)amqp_handle_input(conn, amqp_bytes_t{header.size(), const_cast<char*>(header.data())}, &frame);
  // Small frames, so that a body spans several.
  amqp_tune_connection(conn, 0, 4096, 0);
  ombrix::bus::detail::FrameReader reader(conn);

  bool broken = false;
  for (std::size_t at = 0; at < input.size() && !broken;) {
    std::string read = input.substr(at, piece);
    at += read.size();
    for (std::size_t used = 0; used < read.size();) {
      frame = amqp_frame_t{};
      int n = amqp_handle_input(conn, amqp_bytes_t{read.size() - used, read.data() + used}, &frame);
      if (n <= 0) {
        broken = true;  // the library refuses the bytes: the connection would end here
        break;
      }
      used += static_cast<std::size_t>(n);
      if (frame.frame_type == 0) continue;
      auto event = reader.take(frame);
      // A message handed on is whole: its channel has nothing left half read.
      if (event.kind == ombrix::bus::detail::FrameEvent::Kind::delivery && reader.reading(event.channel)) std::abort();
      if (event.kind == ombrix::bus::detail::FrameEvent::Kind::broken) {
        broken = true;
        break;
      }
    }
    // The read's bytes were copied by the library: nothing may point into them any more.
    read.assign(read.size(), '\x55');
  }
  amqp_destroy_connection(conn);
  return 0;
}
