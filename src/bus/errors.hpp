#pragma once
// Error texts of the broker layer. Errors that carry an AMQP reply code read
// `Exception (<code>) Reason: "<text>"`, the text quoted with backslash escapes.
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace ombrix::bus {

// `text` in double quotes; quotes, backslashes, control characters and bytes that are not valid
// UTF-8 are escaped (\", \\, \n, \x00, \u0085 ...), printable characters are kept.
std::string quote(std::string_view text);

Error exception(int code, std::string_view reason);

// The reply code of an error worded as above, if it is one.
std::optional<int> replyCode(const Error& error);

// What any operation on a closed channel or connection returns.
Error closedError();

}  // namespace ombrix::bus
