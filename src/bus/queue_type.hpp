#pragma once
// How a served queue is declared at the broker, by its type, and what the broker's refusal of a
// declaration says of the type it has.
#include <optional>
#include <string>
#include <string_view>

#include "bus/message.hpp"
#include "platform/error.hpp"

namespace ombrix::bus {

// A request delivered this many times without an acknowledgement on a quorum queue (its handling
// ends the process every time) is taken out of the queue by the broker and dead-lettered, through
// the default exchange, to kDeadLetterQueue, which the chain declares once for all its boxes;
// without that queue the broker drops it.
inline constexpr int kDeliveryLimit = 20;
inline constexpr std::string_view kDeadLetterQueue = "ombrix-dead-letters";

// The arguments a served queue is declared with, at the start and after every recovery: a classic
// queue (one node's); or a quorum queue (replicated over a cluster's nodes), on which one consumer
// at a time is served as the exclusive consumer is on a classic queue, so that a second box with
// the same id waits instead of taking every other request, with the delivery limit above.
Table QueueArguments(bool quorum);
// The type the broker has for a queue whose declaration (as a quorum queue when `declaredQuorum`)
// it refused for its type; none for any other error. The broker names the first argument that
// differs, and compares the dead-letter and single-consumer arguments before the type: a
// declaration as a classic queue that it refuses for one of those, which the queue has, means a
// quorum queue as this service declares it. A quorum declaration refused for one that the queue
// lacks says nothing sure of the type.
std::optional<std::string> RefusedQueueType(const Error& error, bool declaredQuorum);

}  // namespace ombrix::bus
