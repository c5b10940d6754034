#pragma once
// What a served queue answers a request with: the one reply type of every handler.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/error.hpp"

namespace ombrix::bus {

// A request handler's answer: the reply text, and an error that never reaches the requester;
// the reply goes as "text/plain" unless `contentType` names another type.
struct Reply : std::pair<std::string, std::optional<Error>> {
  using pair::pair;
  std::optional<std::string> contentType;
};
using Handler = std::function<Reply(const std::string& request)>;

}  // namespace ombrix::bus
