// Back-office answers: every body goes through the decoders of all three operations. A decoder
// must return a record or its decoding error; anything thrown or crashed is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backoffice/models.hpp"

namespace {

template <typename Result>
void check(const Result& r) {
  // An error's text is always the operation's decoding error.
  if (!r && !r.error().text().starts_with("decoding answer: ")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  using namespace ombrix::backoffice;
  check(DecodeOmbrixAutoRegisterResponse(body));
  check(DecodeOmbrixTokenResponse(body));
  check(DecodeOmbrixPeripheralResponse(body));
  return 0;
}
