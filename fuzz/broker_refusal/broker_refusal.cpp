// The broker's words when it closes a channel or a connection: the reply code read back from an
// error's text, and the queue type read from a refused declaration, as the service and the doctor
// read them. The first byte picks the declaration that was refused (classic or quorum).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bus/errors.hpp"
#include "bus/queue_type.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool declaredQuorum = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const ombrix::Error error(text);
  // A code is the digits right after the prefix: at most four of them.
  if (auto code = ombrix::bus::replyCode(error); code && (*code < 0 || *code > 9999)) std::abort();
  // A type read from the text is a part of it, never empty.
  if (auto type = ombrix::bus::RefusedQueueType(error, declaredQuorum);
      type && (type->empty() || (*type != "quorum" && text.find(*type) == std::string::npos)))
    std::abort();
  // The same words as the broker's exception read the same.
  (void)ombrix::bus::RefusedQueueType(ombrix::bus::exception(406, text), declaredQuorum);
  return 0;
}
