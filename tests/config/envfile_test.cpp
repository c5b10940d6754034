#include "config/config.hpp"
#include "config/envfile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

namespace ombrix::config {
namespace {

struct GrammarCase {
  const char* name;
  std::string text;
  EnvMap expected;
  friend void PrintTo(const GrammarCase& c, std::ostream* os) { *os << c.name; }
};

class EnvFileGrammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(EnvFileGrammar, ParsesTo) {
  auto parsed = parseEnvFile(GetParam().text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, EnvFileGrammar,
    ::testing::Values(
        GrammarCase{"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
        GrammarCase{"crlf_and_no_final_newline", "A=1\r\nB=2", {{"A", "1"}, {"B", "2"}}},
        GrammarCase{"blank_and_comment_lines", "\n   \n# A=1\n  # B=2\nC=3\n", {{"C", "3"}}},
        GrammarCase{"empty_value", "A=\n", {{"A", ""}}},
        GrammarCase{"colon_separator", "A: 1\n", {{"A", "1"}}},
        GrammarCase{"colon_before_equals", "A:B=C\n", {{"A", "B=C"}}},
        GrammarCase{"equals_before_colon", "A=B:C\n", {{"A", "B:C"}}},
        GrammarCase{"split_once", "A=b=c\n", {{"A", "b=c"}}},
        GrammarCase{"export_and_blanks", "  export   A  = 1 \n", {{"A", "1"}}},
        GrammarCase{"export_needs_blank", "exportA=1\n", {{"exportA", "1"}}},
        GrammarCase{"value_keeps_tabs", "A=\tx\t\n", {{"A", "\tx\t"}}},
        GrammarCase{"comment_cuts_value", "A=x # note\n", {{"A", "x"}}},
        GrammarCase{"hash_without_blank", "A=x#y\n", {{"A", "x"}}},
        GrammarCase{"hash_inside_double_quotes", "A=\"x # y\"\n", {{"A", "x # y"}}},
        GrammarCase{"hash_inside_single_quotes", "A='x#y' # note\n", {{"A", "x#y"}}},
        GrammarCase{"lone_quote_keeps_rest", "A=it's#1\n", {{"A", "it's#1"}}},
        GrammarCase{"single_quotes_literal", "A='a\\nb $B'\n", {{"A", "a\\nb $B"}}},
        GrammarCase{"double_quote_escapes", "A=\"a\\nb\\rc\\\"d\\e\"\n", {{"A", "a\nb\rc\"de"}}},
        GrammarCase{"unquoted_keeps_backslashes", "A=a\\nb\n", {{"A", "a\\nb"}}},
        GrammarCase{"mismatched_quotes_stay", "A='x\"\n", {{"A", "'x\""}}},
        GrammarCase{"one_char_quote_stays", "A=\"\n", {{"A", "\""}}},
        GrammarCase{"empty_quotes", "A=\"\"\n", {{"A", ""}}},
        GrammarCase{"quotes_then_trim", "A= \" x \" \n", {{"A", " x "}}},
        GrammarCase{"references_earlier_lines", "A=1\nB=$A-${A}\nC=\"$B\"\n", {{"A", "1"}, {"B", "1-1"}, {"C", "1-1"}}},
        GrammarCase{"reference_to_unknown_is_empty", "A=x$NOPE.y\n", {{"A", "x.y"}}},
        GrammarCase{"reference_to_later_line_is_empty", "A=$B\nB=1\n", {{"A", ""}, {"B", "1"}}},
        GrammarCase{"reference_uses_last_value_so_far", "A=1\nA=2\nB=$A\nA=3\n", {{"A", "3"}, {"B", "2"}}},
        GrammarCase{"escaped_dollar", "A=1\nB=\\$A\nC=\"\\$A\"\n", {{"A", "1"}, {"B", "$A"}, {"C", "$A"}}},
        GrammarCase{"dollar_without_name_stays", "A=cost $ 5 ${x}\n", {{"A", "cost $ 5 ${x}"}}},
        GrammarCase{"lower_case_is_not_a_name", "a=1\nB=$a\n", {{"a", "1"}, {"B", "$a"}}},
        GrammarCase{"last_line_wins", "A=1\nA=2\n", {{"A", "2"}}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(EnvFile, ReferencesNeverComeFromTheProcessEnvironment) {
  ::setenv("OMBRIX_TEST_HOME", "/root", 1);
  auto parsed = parseEnvFile("A=$OMBRIX_TEST_HOME/x\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("A"), "/x");
}

TEST(EnvFile, FailingFiles) {
  EXPECT_EQ(parseEnvFile("A=1\nJUSTAKEY\n").error().text(), "Can't separate key from value");
  EXPECT_FALSE(parseEnvFile("A=" + std::string(64 * 1024 + 1, 'x') + "\n"));
  EXPECT_TRUE(parseEnvFile("A=" + std::string(64 * 1024 - 2, 'x') + "\n"));
}

// An expanded value is bounded like a line, and references of one file add at most 1 MiB in all:
// doubling a value per line must fail at once instead of allocating gigabytes.
TEST(EnvFile, ExpansionIsBounded) {
  const std::string k64(64 * 1024 - 2, 'x');  // "A=" and this make a line of 64 KiB
  const std::string k32(32 * 1024, 'x');
  std::string doubling = "A=x\n";
  for (int i = 0; i < 40; ++i) doubling += "A=${A}${A}\n";
  // The value of A of nearly 64 KiB, then `n` values made by references to it. Appended piece by
  // piece: GCC 12 at -O3 reports a false overlap (-Wrestrict) in "B" + std::to_string(i) + "...".
  auto references = [&](int n) {
    std::string t = "A=" + k64 + "\n";
    for (int i = 0; i < n; ++i) {
      t += 'B';
      t += std::to_string(i);
      t += "=$A\n";
    }
    return t;
  };
  const std::pair<std::string, bool> cases[] = {
      {doubling, false},
      {"A=" + k32 + "\nB=$A$A\n", true},     // exactly 64 KiB
      {"A=" + k32 + "\nB=$A$A.\n", false},   // one byte more
      {"A=" + k32 + "\nB=\"$A$A\"\n", true},
      {"A=" + k32 + "\nB='$A$A$A'\n", true},  // single quotes expand nothing
      {references(16), true},   // A and 16 values as long: just under 1 MiB
      {references(17), false},  // one more
  };
  for (const auto& [text, ok] : cases) {
    auto parsed = parseEnvFile(text);
    EXPECT_EQ(parsed.has_value(), ok) << text.substr(0, 40);
    if (!ok && !parsed) {
      EXPECT_EQ(parsed.error().text(), "value too long");
    }
  }
}

// Looking a setting up is linear in the files' size: 100,000 keys load in a fraction of a second.
TEST(EnvFile, ManyKeysLoad) {
  testing::TempDir dir;
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "OMBRIX_MANY_" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
  dir.write("many", text);
  auto started = std::chrono::steady_clock::now();
  auto lookup = layeredLookup({dir / "many"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(lookup("OMBRIX_MANY_0"), "v0");
  EXPECT_EQ(lookup("OMBRIX_MANY_99999"), "v99999");
  EXPECT_EQ(std::getenv("OMBRIX_MANY_0"), nullptr) << "the process environment is never written";
}

// A later file wins over an earlier one and every file over the layer below; a file counts whole
// or not at all, and a failing file leaves out the files after it.
TEST(EnvFile, LayersStopAtTheFirstFailingFile) {
  testing::TempDir dir;
  dir.write("one", "OMBRIX_T_A=one\nOMBRIX_T_B=one\n");
  dir.write("two", "OMBRIX_T_B=two\n");
  dir.write("bad", "OMBRIX_T_B=bad\nnonsense\n");
  dir.write("three", "OMBRIX_T_C=three\n");
  EnvLookup below = [](const std::string& key) -> std::optional<std::string> {
    if (key == "OMBRIX_T_B" || key == "OMBRIX_T_D") return "inherited";
    return std::nullopt;
  };

  auto lookup = layeredLookup({dir / "one", dir / "two"}, below);
  EXPECT_EQ(lookup("OMBRIX_T_A"), "one");
  EXPECT_EQ(lookup("OMBRIX_T_B"), "two");
  EXPECT_EQ(lookup("OMBRIX_T_D"), "inherited");
  EXPECT_EQ(lookup("OMBRIX_T_C"), std::nullopt);

  lookup = layeredLookup({dir / "one", dir / "bad", dir / "three"}, below);
  EXPECT_EQ(lookup("OMBRIX_T_A"), "one");
  EXPECT_EQ(lookup("OMBRIX_T_B"), "one");
  EXPECT_EQ(lookup("OMBRIX_T_C"), std::nullopt);

  lookup = layeredLookup({dir / "missing", dir / "three"}, below);
  EXPECT_EQ(lookup("OMBRIX_T_A"), std::nullopt);
  EXPECT_EQ(lookup("OMBRIX_T_B"), "inherited");
  EXPECT_EQ(lookup("OMBRIX_T_C"), std::nullopt);
}

}  // namespace
}  // namespace ombrix::config
