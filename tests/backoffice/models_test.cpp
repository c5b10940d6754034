#include "backoffice/models.hpp"

#include <gtest/gtest.h>

namespace ombrix::backoffice {
namespace {

TEST(WireBodies, AreCompactWithKeysInOrder) {
  EXPECT_EQ(Encode(PostOmbrixesJSONRequestBody{}), "{}");
  EXPECT_EQ(Encode(PostOmbrixesTokenJSONRequestBody{"dev-1"}), R"({"deviceIdentifier":"dev-1"})");
  EXPECT_EQ(Encode(PostOmbrixesTokenJSONRequestBody{""}), R"({"deviceIdentifier":""})");

  PostOmbrixesPeripheralsJSONRequestBody peripheral{"42-04b8-0202", "", "RECEIPT_PRINTER"};
  EXPECT_EQ(Encode(peripheral), R"({"identifier":"42-04b8-0202","name":"","type":"RECEIPT_PRINTER"})");
  peripheral.Name = std::nullopt;
  EXPECT_EQ(Encode(peripheral), R"({"identifier":"42-04b8-0202","type":"RECEIPT_PRINTER"})");
  peripheral.Name = "Epson TM";
  EXPECT_EQ(Encode(peripheral), R"({"identifier":"42-04b8-0202","name":"Epson TM","type":"RECEIPT_PRINTER"})");
}

TEST(WireBodies, EscapeTextAndReplaceBrokenUtf8) {
  PostOmbrixesPeripheralsJSONRequestBody body{"a\"b\\c", std::string("tab\tnl\n\x01 é"), "X"};
  EXPECT_EQ(Encode(body), "{\"identifier\":\"a\\\"b\\\\c\",\"name\":\"tab\\tnl\\n\\u0001 é\",\"type\":\"X\"}");
  // A name from a USB descriptor may hold bytes that are not UTF-8; they must not stop the request.
  body.Name = std::string("bad\xff\xfe");
  EXPECT_EQ(Encode(body), "{\"identifier\":\"a\\\"b\\\\c\",\"name\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD\",\"type\":\"X\"}");
}

struct DecodeCase {
  const char* what;
  std::string body;
  std::optional<OmbrixTokenResponse> want;  // nothing: a decoding error
  friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.what; }
};

class TokenAnswerDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(TokenAnswerDecoding, Table) {
  const DecodeCase& c = GetParam();
  auto got = DecodeOmbrixTokenResponse(c.body);
  if (c.want) {
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, *c.want);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text().starts_with("decoding answer: ")) << got.error().text();
  }
}

const std::string kMiB(kMaxAnswerBytes, ' ');

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenAnswerDecoding,
    ::testing::Values(
        DecodeCase{"full", R"({"connectionString":"amqp://u:p@h/v","ombrixId":42,"ombrixToken":"t0k"})",
                   OmbrixTokenResponse{"amqp://u:p@h/v", 42, "t0k"}},
        DecodeCase{"unknown keys ignored", R"({"x":[1,{"y":null}],"ombrixToken":"t","extra":1.5})",
                   OmbrixTokenResponse{"", 0, "t"}},
        DecodeCase{"device authorization error", R"({"error":"authorization_pending"})", OmbrixTokenResponse{}},
        DecodeCase{"nulls leave fields empty", R"({"connectionString":null,"ombrixId":null,"ombrixToken":null})",
                   OmbrixTokenResponse{}},
        DecodeCase{"empty object", "{}", OmbrixTokenResponse{}},
        DecodeCase{"surrounding blanks", " \n{\"ombrixId\":-7}\r\n ", OmbrixTokenResponse{"", -7, ""}},
        DecodeCase{"int32 max", R"({"ombrixId":2147483647})", OmbrixTokenResponse{"", 2147483647, ""}},
        DecodeCase{"int32 min", R"({"ombrixId":-2147483648})", OmbrixTokenResponse{"", -2147483647 - 1, ""}},
        DecodeCase{"escapes", R"({"ombrixToken":"a\u00e9\"\\"})", OmbrixTokenResponse{"", 0, "a\xC3\xA9\"\\"}},
        DecodeCase{"last of duplicate keys", R"({"ombrixId":1,"ombrixId":2})", OmbrixTokenResponse{"", 2, ""}},
        DecodeCase{"just under the size limit", "{}" + kMiB.substr(2), OmbrixTokenResponse{}},
        DecodeCase{"above int32", R"({"ombrixId":2147483648})", std::nullopt},
        DecodeCase{"below int32", R"({"ombrixId":-2147483649})", std::nullopt},
        DecodeCase{"above 64 bits", R"({"ombrixId":123456789012345678901234567890})", std::nullopt},
        DecodeCase{"fraction", R"({"ombrixId":4.5})", std::nullopt},
        DecodeCase{"exponent", R"({"ombrixId":1e3})", std::nullopt},
        DecodeCase{"id as text", R"({"ombrixId":"42"})", std::nullopt},
        DecodeCase{"token as number", R"({"ombrixToken":42})", std::nullopt},
        DecodeCase{"string as object", R"({"connectionString":{}})", std::nullopt},
        DecodeCase{"string as bool", R"({"connectionString":true})", std::nullopt},
        DecodeCase{"array", R"([{"ombrixToken":"t"}])", std::nullopt},
        DecodeCase{"top-level string", R"("t")", std::nullopt},
        DecodeCase{"top-level null", "null", std::nullopt},
        DecodeCase{"empty body", "", std::nullopt},
        DecodeCase{"blank body", " \n", std::nullopt},
        DecodeCase{"HTML error page", "<html><body><h1>502 Bad Gateway</h1></body></html>", std::nullopt},
        DecodeCase{"truncated", R"({"connectionString":"amqp://h","ombrixTo)", std::nullopt},
        DecodeCase{"trailing garbage", R"({"ombrixId":1} x)", std::nullopt},
        DecodeCase{"two values", R"({} {})", std::nullopt},
        DecodeCase{"deep nesting", std::string(100000, '['), std::nullopt},
        DecodeCase{"number beyond a double under an ignored key", R"({"ombrixToken":"t","extra":1e400})",
                   std::nullopt},
        DecodeCase{"number beyond a double as the id", R"({"ombrixId":-1E+400})", std::nullopt},
        DecodeCase{"number beyond a double deep inside", R"({"x":[{"y":[0,123e999]}]})", std::nullopt},
        DecodeCase{"text that is not UTF-8", "{\"ombrixToken\":\"\xff\"}", std::nullopt},
        DecodeCase{"tiny number ignored", R"({"ombrixToken":"t","extra":1e-400})", OmbrixTokenResponse{"", 0, "t"}},
        DecodeCase{"over the size limit", "{}" + kMiB.substr(1), std::nullopt}),
    [](const ::testing::TestParamInfo<DecodeCase>& c) {
      std::string name = c.param.what;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(AnswerDecoding, ErrorTextsNeverQuoteTheAnswer) {
  // A cut-off token answer must not put the token into a log line.
  for (const char* body : {R"({"ombrixToken":"s3cret-tok)", R"({"ombrixToken":"s3cret-tok",)",
                           R"({"ombrixToken":"s3cret-tok"}})"}) {
    auto got = DecodeOmbrixTokenResponse(body);
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_EQ(got.error().text().find("s3cret"), std::string::npos) << got.error().text();
  }
}

// Every record turns the JSON library's errors into its own decoding error; none escapes.
TEST(AnswerDecoding, NumbersBeyondADoubleInEveryRecord) {
  for (const char* body : {R"({"activationCode":"AB12","n":1e400})", R"({"ombrixId":1e400})", R"([1e400])"}) {
    auto reg = DecodeOmbrixAutoRegisterResponse(body);
    ASSERT_FALSE(reg.has_value()) << body;
    EXPECT_TRUE(reg.error().text().starts_with("decoding answer: ")) << reg.error().text();
    auto peripheral = DecodeOmbrixPeripheralResponse(body);
    ASSERT_FALSE(peripheral.has_value()) << body;
    EXPECT_TRUE(peripheral.error().text().starts_with("decoding answer: ")) << peripheral.error().text();
  }
}

TEST(AnswerDecoding, OtherRecords) {
  auto reg = DecodeOmbrixAutoRegisterResponse(R"({"activationCode":"AB12","deviceIdentifier":"dev-1","ombrixId":42})");
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(*reg, (OmbrixAutoRegisterResponse{"AB12", "dev-1", 42}));
  EXPECT_FALSE(DecodeOmbrixAutoRegisterResponse(R"({"activationCode":7})").has_value());

  auto full = DecodeOmbrixPeripheralResponse(
      R"({"error":"PAPERJAM","ombrixPeripheralId":9,"identifier":"42-04b8-0202","name":"","status":"AVAILABLE","type":"RECEIPT_PRINTER"})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (OmbrixPeripheralResponse{"PAPERJAM", 9, "42-04b8-0202", "", "AVAILABLE", "RECEIPT_PRINTER"}));

  // No "error" key, or a null one: no value, which differs from an empty text.
  for (const char* body : {R"({"status":"X"})", R"({"error":null,"status":"X"})"}) {
    auto got = DecodeOmbrixPeripheralResponse(body);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->Error.has_value()) << body;
  }
  auto emptyError = DecodeOmbrixPeripheralResponse(R"({"error":""})");
  ASSERT_TRUE(emptyError.has_value());
  EXPECT_EQ(emptyError->Error, std::optional<std::string>(""));
  // Enumerated texts are not checked.
  auto odd = DecodeOmbrixPeripheralResponse(R"({"type":"SOMETHING_NEW","error":"??"})");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->Type, "SOMETHING_NEW");
  EXPECT_FALSE(DecodeOmbrixPeripheralResponse(R"({"error":1})").has_value());
  EXPECT_FALSE(DecodeOmbrixPeripheralResponse(R"({"ombrixPeripheralId":-2147483649})").has_value());
}

}  // namespace
}  // namespace ombrix::backoffice
