#pragma once
// Errors are values: an operation that can fail returns Result<T>. The text is what the
// system logs or answers, so it is kept exactly as the operation words it.
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace ombrix {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  // An error that wraps another: `text` already holds the cause's words, `cause` keeps it for callers.
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace ombrix

template <>
struct fmt::formatter<ombrix::Error> : fmt::formatter<std::string> {
  auto format(const ombrix::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};
