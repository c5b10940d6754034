/*
 * Converts request bodies to JSON text and answer bodies to records. Each Encode builds an ordered
 * object and passes it to dump. Each decoder goes through decode, which has parseObject check
 * size, syntax and shape, then lets a Fields chain copy the named keys into a record. Fields
 * remembers the first failure, and result returns either that error or the record, so a partly
 * filled record never leaves.
 */
#include "backoffice/models.hpp"

#include <limits>

#include <fmt/format.h>

namespace ombrix::backoffice {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The replace handler substitutes invalid UTF-8; the library's default handler would throw
// instead.
std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Error texts name keys and JSON types only, never values: an answer may carry the bearer token.
Error decodeError(std::string_view what) { return Error(fmt::format("decoding answer: {}", what)); }

Result<Json> parseObject(std::string_view body) {
  if (body.empty()) return std::unexpected(decodeError("empty body"));
  // An answer of exactly 1048576 bytes passes. One cut by the doer at its default limit holds
  // 1048577 and is refused before any parsing.
  if (body.size() > kMaxAnswerBytes) {
    return std::unexpected(decodeError(fmt::format("body larger than {} bytes", kMaxAnswerBytes)));
  }
  Json value;
  try {
    value = Json::parse(body);
  } catch (const Json::parse_error& e) {
    // Only the position is reported, because the library's own message quotes text from the body.
    return std::unexpected(decodeError(fmt::format("not JSON (at byte {})", e.byte)));
  } catch (const Json::out_of_range&) {
    // A number beyond a double's range (such as 1e400), wherever it stands.
    return std::unexpected(decodeError("not JSON (a number out of range)"));
  }
  if (!value.is_object()) {
    return std::unexpected(decodeError(fmt::format("body is a JSON {}, want an object", value.type_name())));
  }
  return value;
}

// Reads the fields an answer record names; absent and null keys leave them as they are. The first
// failure is kept and later reads are skipped.
class Fields {
 public:
  // Keeps a reference, so the parsed object must outlive the chain; decode holds it while read
  // runs.
  explicit Fields(const Json& object) : object_(object) {}

  Fields& text(const char* key, std::string& out) {
    if (const Json* v = find(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        wrongType(key, *v, "a string");
      }
    }
    return *this;
  }

  // Keeps absent and empty apart: a missing or null key leaves no value, while "" gives an empty
  // text.
  Fields& text(const char* key, std::optional<std::string>& out) {
    if (const Json* v = find(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        wrongType(key, *v, "a string");
      }
    }
    return *this;
  }

  Fields& int32(const char* key, std::int32_t& out) {
    const Json* v = find(key);
    if (!v) return *this;
    using Limits = std::numeric_limits<std::int32_t>;
    // This test must come first, because is_number_integer is also true for unsigned values. Read
    // as signed 64-bit, 18446744073709551615 would turn into -1 and pass the range check. The
    // parser stores non-negative integers as unsigned, so 2147483647 is accepted here and
    // 2147483648 refused, while -2147483648 is accepted by the signed branch.
    if (v->is_number_unsigned()) {
      auto n = v->get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(Limits::max())) return outOfRange(key);
      out = static_cast<std::int32_t>(n);
    } else if (v->is_number_integer()) {
      auto n = v->get<std::int64_t>();
      if (n < Limits::min() || n > Limits::max()) return outOfRange(key);
      out = static_cast<std::int32_t>(n);
    } else {
      // Floats include integers too large for 64 bits, which the parser reads as doubles.
      wrongType(key, *v, "an integer");
    }
    return *this;
  }

  template <typename Record>
  Result<Record> result(Record record) const {
    if (error_) return std::unexpected(*error_);
    return record;
  }

 private:
  const Json* find(const char* key) const {
    // Reporting a key as missing after a failure is what makes the later reads do nothing and
    // preserves the first error.
    if (error_) return nullptr;
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void wrongType(const char* key, const Json& v, const char* want) {
    // Even 5.0 ends up here, since the parser keeps it as a float.
    const char* got = v.is_number_float() ? "a non-integer or too large number" : v.type_name();
    error_ = decodeError(fmt::format("\"{}\" is {}, want {}", key, got, want));
  }

  Fields& outOfRange(const char* key) {
    error_ = decodeError(fmt::format("\"{}\" is out of the signed 32-bit range", key));
    return *this;
  }

  const Json& object_;
  std::optional<Error> error_;
};

// Every error of the JSON library becomes the operation's decoding error: an answer is outside
// input, and nothing in it may end the process.
template <typename Record, typename Read>
Result<Record> decode(std::string_view body, Read read) {
  try {
    auto object = parseObject(body);
    if (!object) return std::unexpected(object.error());
    return read(*object);
  } catch (const Json::exception& e) {
    // Gives the library's numeric id rather than its message, which could quote the answer.
    return std::unexpected(decodeError(fmt::format("JSON error {}", e.id)));
  }
}

}  // namespace

std::string Encode(const PostOmbrixesJSONRequestBody& body) {
  OrderedJson out = OrderedJson::object();
  // The keys come out in the map's sorted order.
  for (const auto& [key, value] : body) out[key] = value;
  return dump(out);
}

std::string Encode(const PostOmbrixesTokenJSONRequestBody& body) {
  OrderedJson out = OrderedJson::object();
  out["deviceIdentifier"] = body.DeviceIdentifier;
  return dump(out);
}

std::string Encode(const PostOmbrixesPeripheralsJSONRequestBody& body) {
  OrderedJson out = OrderedJson::object();
  out["identifier"] = body.Identifier;
  // Without a Name, identifier "p1" and type "CASH_DRAWER" give
  // {"identifier":"p1","type":"CASH_DRAWER"}; an empty Name adds "name":"" between them.
  if (body.Name) out["name"] = *body.Name;
  out["type"] = body.Type;
  return dump(out);
}

Result<OmbrixAutoRegisterResponse> DecodeOmbrixAutoRegisterResponse(std::string_view body) {
  return decode<OmbrixAutoRegisterResponse>(body, [](const Json& object) {
    OmbrixAutoRegisterResponse r;
    // The calls before .result run before its argument is evaluated, so r is copied only after the
    // reads have filled it.
    return Fields(object)
        .text("activationCode", r.ActivationCode)
        .text("deviceIdentifier", r.DeviceIdentifier)
        .int32("ombrixId", r.OmbrixId)
        .result(r);
  });
}

Result<OmbrixTokenResponse> DecodeOmbrixTokenResponse(std::string_view body) {
  return decode<OmbrixTokenResponse>(body, [](const Json& object) {
    OmbrixTokenResponse r;
    return Fields(object)
        .text("connectionString", r.ConnectionString)
        .int32("ombrixId", r.OmbrixId)
        .text("ombrixToken", r.OmbrixToken)
        .result(r);
  });
}

Result<OmbrixPeripheralResponse> DecodeOmbrixPeripheralResponse(std::string_view body) {
  return decode<OmbrixPeripheralResponse>(body, [](const Json& object) {
    OmbrixPeripheralResponse r;
    // Error is optional, so this picks the overload that leaves it without a value when the key is
    // absent or null; the other texts become empty.
    return Fields(object)
        .text("error", r.Error)
        .int32("ombrixPeripheralId", r.OmbrixPeripheralId)
        .text("identifier", r.Identifier)
        .text("name", r.Name)
        .text("status", r.Status)
        .text("type", r.Type)
        .result(r);
  });
}

}  // namespace ombrix::backoffice
