#include "bus/queue_type.hpp"

namespace ombrix::bus {

Table QueueArguments(bool quorum) {
  if (!quorum) return {{"x-queue-type", "classic"}};
  return {{"x-queue-type", "quorum"},
          {"x-single-active-consumer", true},
          {"x-delivery-limit", kDeliveryLimit},
          {"x-dead-letter-exchange", ""},
          {"x-dead-letter-routing-key", std::string(kDeadLetterQueue)}};
}

std::optional<std::string> RefusedQueueType(const Error& error, bool declaredQuorum) {
  const std::string& text = error.text();
  constexpr std::string_view refused = "PRECONDITION_FAILED - inequivalent arg '";
  const auto at = text.find(refused);
  if (at == std::string::npos) return std::nullopt;
  const auto arg = text.substr(at + refused.size(), text.find('\'', at + refused.size()) - at - refused.size());
  if (arg != "x-queue-type") {
    // An argument that only the service's quorum queues have, left out by a classic declaration.
    if (declaredQuorum || text.find("received none but current is") == std::string::npos) return std::nullopt;
    for (const auto& [key, value] : QueueArguments(true))
      if (key == arg) return "quorum";
    return std::nullopt;
  }
  constexpr std::string_view current = "but current is '";
  auto from = text.find(current);
  if (from == std::string::npos) return std::nullopt;
  from += current.size();
  auto to = text.find('\'', from);
  if (to == std::string::npos || to == from) return std::nullopt;
  return text.substr(from, to - from);
}

}  // namespace ombrix::bus
