#include <gtest/gtest.h>

#include <map>

#include "config/config.hpp"

namespace ombrix::config {
namespace {

using Env = std::map<std::string, std::string>;

Env complete() {
  return {{"OMBRIX_CONNECTION_STRING", "amqp://u:p@h/"}, {"OMBRIX_OMBRIX_ID", "42"},
          {"OMBRIX_IDENTIFIER", "dev-1"},                {"OMBRIX_ACTIVATION_CODE", "ABC"},
          {"OMBRIX_PERIPHERALS", "0fe00100,04b80202"},  {"OMBRIX_TOKEN", "tok"},
          {"OMBRIX_CORE_API_URL", "http://127.0.0.1/api"}};
}

Status bindEnv(Config& c, const Env& env) {
  return Bind(c, [&](const std::string& key) -> std::optional<std::string> {
    auto it = env.find(key);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(Binder, BindsEveryField) {
  Config c;
  ASSERT_TRUE(bindEnv(c, complete()));
  EXPECT_EQ(c, (Config{"amqp://u:p@h/", 42, "dev-1", "ABC", {"0fe00100", "04b80202"}, "tok", "http://127.0.0.1/api"}));
}

TEST(Binder, MissingKeysAreReportedInFieldOrder) {
  Config c;
  EXPECT_EQ(bindEnv(c, {}).error().text(), "required key OMBRIX_CONNECTION_STRING missing value");

  Env env = complete();
  env.erase("OMBRIX_TOKEN");
  env.erase("OMBRIX_CORE_API_URL");
  c = {};
  EXPECT_EQ(bindEnv(c, env).error().text(), "required key OMBRIX_TOKEN missing value");
  EXPECT_EQ(c.OmbrixId, 42) << "fields before the failure keep their values";

  env = complete();
  env["OMBRIX_TOKEN"] = "";  // empty counts as set
  c = {};
  EXPECT_TRUE(bindEnv(c, env));
}

TEST(Binder, QueueTypeIsOptionalAndOneOfTwo) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<QueueType>>> cases = {
      {std::nullopt, QueueType::Classic}, {"", QueueType::Classic},      {"classic", QueueType::Classic},
      {"quorum", QueueType::Quorum},      {"Quorum", std::nullopt},      {"quorum ", std::nullopt},
      {"stream", std::nullopt}};
  for (const auto& [text, type] : cases) {
    Env env = complete();
    if (text) env["OMBRIX_QUEUE_TYPE"] = *text;
    Config c;
    c.QueueType = QueueType::Quorum;  // a value left from an earlier load is replaced
    auto bound = bindEnv(c, env);
    if (type) {
      ASSERT_TRUE(bound) << text.value_or("(unset)");
      EXPECT_EQ(c.QueueType, *type) << text.value_or("(unset)");
    } else {
      ASSERT_FALSE(bound) << *text;
      EXPECT_EQ(bound.error().text(),
                fmt::format("OMBRIX_QUEUE_TYPE is \"{}\": it must be \"classic\" or \"quorum\"", *text));
    }
  }
}

struct IdCase {
  std::string text;
  std::optional<std::int32_t> value;  // nothing: a conversion error
  friend void PrintTo(const IdCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class BinderId : public ::testing::TestWithParam<IdCase> {};

TEST_P(BinderId, ReadsIntegerLiterals) {
  Env env = complete();
  env["OMBRIX_OMBRIX_ID"] = GetParam().text;
  Config c;
  auto bound = bindEnv(c, env);
  if (GetParam().value) {
    ASSERT_TRUE(bound) << bound.error().text();
    EXPECT_EQ(c.OmbrixId, *GetParam().value);
  } else {
    ASSERT_FALSE(bound);
    const std::string& text = bound.error().text();
    // The message names the key, the field, the value and the target type.
    EXPECT_NE(text.find("OMBRIX_OMBRIX_ID"), std::string::npos) << text;
    EXPECT_NE(text.find("OmbrixId"), std::string::npos) << text;
    EXPECT_NE(text.find("'" + GetParam().text + "'"), std::string::npos) << text;
    EXPECT_NE(text.find("int32"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Literals, BinderId,
    ::testing::Values(IdCase{"0", 0}, IdCase{"42", 42}, IdCase{"+7", 7}, IdCase{"-7", -7}, IdCase{"0x1F", 31},
                      IdCase{"0X1f", 31}, IdCase{"0o17", 15}, IdCase{"017", 15}, IdCase{"0b101", 5},
                      IdCase{"1_000", 1000}, IdCase{"0x_ff", 255}, IdCase{"0_7", 7}, IdCase{"2147483647", 2147483647},
                      IdCase{"-2147483648", INT32_MIN}, IdCase{"", std::nullopt}, IdCase{"+", std::nullopt},
                      IdCase{"--1", std::nullopt}, IdCase{" 1", std::nullopt}, IdCase{"1 ", std::nullopt},
                      IdCase{"0x", std::nullopt}, IdCase{"08", std::nullopt}, IdCase{"0b2", std::nullopt},
                      IdCase{"_1", std::nullopt}, IdCase{"1_", std::nullopt}, IdCase{"1__0", std::nullopt},
                      IdCase{"2147483648", std::nullopt}, IdCase{"-2147483649", std::nullopt},
                      IdCase{"99999999999999999999", std::nullopt}, IdCase{"12abc", std::nullopt}));

TEST(Binder, PeripheralListSplitting) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"   ", {}},
      {"0fe00100", {"0fe00100"}},
      {"a,,b", {"a", "", "b"}},
      {" a , b", {" a ", " b"}},
      {"a,", {"a", ""}},
  };
  for (const auto& [text, expected] : cases) {
    Env env = complete();
    env["OMBRIX_PERIPHERALS"] = text;
    Config c;
    ASSERT_TRUE(bindEnv(c, env));
    EXPECT_EQ(c.Peripherals, expected) << "'" << text << "'";
  }
}

}  // namespace
}  // namespace ombrix::config
