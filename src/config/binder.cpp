// Binds the configuration record from OMBRIX_* environment variables.
#include <cstdlib>
#include <limits>

#include "config/config.hpp"

namespace ombrix::config {
namespace {

// A letter is turned into its value first and then checked against the base, so '8' is refused in
// base 8 and 'b' in base 10.
std::optional<int> digitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  if (v < 0 || v >= base) return std::nullopt;
  return v;
}

// An integer literal: optional sign, then decimal digits, or digits after 0x (16), 0o or a leading
// 0 (8), or 0b (2); single underscores may separate digits (and follow a base prefix).
Result<std::int32_t> parseInt32(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return fail("invalid syntax");
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // Setting bit 0x20 folds the prefix letter to lower case, so "0X1F" gives 31 like "0x1F". "010"
  // is octal and gives 8, and "08" is refused; a lone "0" stays decimal.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
    else base = 8;  // the leading 0 is itself an octal digit
  }
  if (prefixed) s.remove_prefix(2);
  // Catches a sign or a base prefix with nothing after it, such as "-" or "0x".
  if (s.empty()) return fail("invalid syntax");

  // An underscore must stand between two digits, or between a base prefix and a digit.
  bool lastWasDigit = prefixed;
  // Together these flags accept "1_000" and "0x_1F" and refuse "_1", "1__0", "1_" and "0x_".
  bool lastWasUnderscore = false;
  bool sawDigit = false;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      if (!lastWasDigit) return fail("invalid syntax");
      lastWasDigit = false;
      lastWasUnderscore = true;
      continue;
    }
    auto d = digitValue(c, base);
    if (!d) return fail("invalid syntax");
    sawDigit = true;
    lastWasDigit = true;
    lastWasUnderscore = false;
    magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(*d);
    // Held at 2^32, so the next multiplication cannot wrap 64 bits. The scan goes on, so a bad
    // character later in the text is still reported as a syntax error and not as a range error.
    if (magnitude > (std::uint64_t{1} << 32)) overflow = true, magnitude = std::uint64_t{1} << 32;
  }
  if (!sawDigit || lastWasUnderscore) return fail("invalid syntax");
  // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
  if (overflow || magnitude > limit) return fail("value out of range");
  // Negated in 64 bits, because 2147483648 has no positive int32 form.
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                  : static_cast<std::int32_t>(magnitude);
}

// Blank text gives no items rather than one empty item. Otherwise items are kept exactly as
// written: "a, b," gives "a", " b" and "".
std::vector<std::string> splitList(const std::string& value) {
  std::vector<std::string> items;
  if (value.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return items;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = value.find(',', start);
    items.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

}  // namespace

Status Bind(Config& config, const EnvLookup& lookup) {
  // Only an unset variable is missing; one set to nothing passes. That is how the empty lines
  // CreateConfig writes can be bound.
  auto require = [&](const char* key) -> Result<std::string> {
    auto value = lookup(key);
    if (!value) return fail(fmt::format("required key {} missing value", key));
    return *value;
  };

  auto connection = require("OMBRIX_CONNECTION_STRING");
  if (!connection) return fail(connection.error());
  config.ConnectionString = *connection;

  auto id = require("OMBRIX_OMBRIX_ID");
  if (!id) return fail(id.error());
  // Unlike the text fields, an empty value fails here, which is why a new ombrix.conf starts with
  // 0.
  auto number = parseInt32(*id);
  if (!number)
    return fail(fmt::format("assigning OMBRIX_OMBRIX_ID to OmbrixId: converting '{}' to type int32. details: {}", *id,
                            number.error().text()));
  config.OmbrixId = *number;

  auto identifier = require("OMBRIX_IDENTIFIER");
  if (!identifier) return fail(identifier.error());
  config.Identifier = *identifier;

  auto code = require("OMBRIX_ACTIVATION_CODE");
  if (!code) return fail(code.error());
  config.ActivationCode = *code;

  auto peripherals = require("OMBRIX_PERIPHERALS");
  if (!peripherals) return fail(peripherals.error());
  config.Peripherals = splitList(*peripherals);

  auto token = require("OMBRIX_TOKEN");
  if (!token) return fail(token.error());
  config.Token = *token;

  // Neither CreateConfig nor WriteConfig puts this key in ombrix.conf, so the lookup must find it
  // in another source.
  auto url = require("OMBRIX_CORE_API_URL");
  if (!url) return fail(url.error());
  config.CoreApiUrl = *url;

  // The one optional key: a box that never heard of quorum queues keeps serving classic ones.
  auto type = lookup("OMBRIX_QUEUE_TYPE").value_or("");
  // The match is exact: "Quorum" is refused. By then all the other fields have already been
  // assigned.
  if (type.empty() || type == QueueTypeName(QueueType::Classic)) {
    config.QueueType = QueueType::Classic;
  } else if (type == QueueTypeName(QueueType::Quorum)) {
    config.QueueType = QueueType::Quorum;
  } else {
    return fail(fmt::format("OMBRIX_QUEUE_TYPE is \"{}\": it must be \"classic\" or \"quorum\"", type));
  }
  return {};
}

std::string_view QueueTypeName(QueueType type) { return type == QueueType::Quorum ? "quorum" : "classic"; }

// The variable is read at each lookup, not when this is called. The value is copied because
// getenv's pointer may not survive a later change to the environment.
EnvLookup processEnvironment() {
  return [](const std::string& key) -> std::optional<std::string> {
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace ombrix::config
