#include "config/dotenv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "config/config.h"
#include "config/dotenv_testing.h"

namespace config {
namespace {

using testing::ScopedEnv;

std::string show(const EnvPairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) out += k + "=[" + v + "] ";
  return out;
}

TEST(ParseDotenvTest, AcceptedStatements) {
  struct Case {
    const char* input;
    EnvPairs want;
  } cases[] = {
      // Keys, separators and the export prefix.
      {"A=1\nB=two", {{"A", "1"}, {"B", "two"}}},
      {"A: 1", {{"A", "1"}}},
      {"A  =1\nB\t:2", {{"A", "1"}, {"B", "2"}}},
      {"  A=1", {{"A", "1"}}},
      {"export A=1\nexport\tB=2\nexport   C = 3", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"exportA=1\nexport=2\nexport : 3", {{"exportA", "1"}, {"export", "2"}, {"export", "3"}}},
      {"a.b_C9=x", {{"a.b_C9", "x"}}},
      {"export OPENAI_MODEL=\"gpt-4o-mini\"", {{"OPENAI_MODEL", "gpt-4o-mini"}}},
      // Comments, blank lines, line ends.
      {"# c\n  # indented\n\n \t \nA=1\n\n", {{"A", "1"}}},
      {"", {}},
      {"A=1\r\nB=\"x\r\ny\"\r\nC='p\r\nq'\r\n", {{"A", "1"}, {"B", "x\ny"}, {"C", "p\nq"}}},
      {"\xEF\xBB\xBF"
       "A=1",
       {{"A", "1"}}},
      // Unquoted values: trimmed, "#" after white space is a comment, "#" inside is not.
      {"A=   spaced  out   ", {{"A", "spaced  out"}}},
      {"A=value # comment\nB=val#ue\nC= # only a comment\nD=#x",
       {{"A", "value"}, {"B", "val#ue"}, {"C", ""}, {"D", "#x"}}},
      {"A=http://h/p?q=1&r=2", {{"A", "http://h/p?q=1&r=2"}}},
      {"A=a\\nb", {{"A", "a\\nb"}}},
      // Empty values still define the variable.
      {"A=\nB=\"\"\nC=''\nD:", {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
      // Single quotes are literal.
      {"A=1\nB='$A ${A} \\n # x'", {{"A", "1"}, {"B", "$A ${A} \\n # x"}}},
      {"A='  kept  '", {{"A", "  kept  "}}},
      // Double quotes: escapes, spanning lines, "#" as text.
      {"A=\"a\\nb\\tc\\\"d\\\\e\\'f\"", {{"A", "a\nb\tc\"d\\e'f"}}},
      {"A=\"line1\nline2\n# not a comment\"\nB=2",
       {{"A", "line1\nline2\n# not a comment"}, {"B", "2"}}},
      {"A=\"a # b\"", {{"A", "a # b"}}},
      {"A=\"  kept  \"", {{"A", "  kept  "}}},
      {"A=\"\\q\\0\"", {{"A", "\\q\\0"}}},
      // Text after the closing quote: white space and a comment only.
      {"A=\"x\"   # note\nB='y'#n\nC=\"z\"  ", {{"A", "x"}, {"B", "y"}, {"C", "z"}}},
      // References: earlier in the same file only; undefined ones become empty.
      {"A=x\nB=$A-${A}\nC=\"<$A>\"\nD='$A'", {{"A", "x"}, {"B", "x-x"}, {"C", "<x>"}, {"D", "$A"}}},
      {"B=a${NOPE}b$NOPE", {{"B", "ab"}}},
      {"B=$A\nA=1", {{"B", ""}, {"A", "1"}}},
      {"A=$A", {{"A", ""}}},
      {"A=1\nA=2\nB=$A", {{"A", "1"}, {"A", "2"}, {"B", "2"}}},
      {"A=1\nAB=2\nC=$AB ${A}B", {{"A", "1"}, {"AB", "2"}, {"C", "2 1B"}}},
      {"HOME_COPY=$HOME", {{"HOME_COPY", ""}}},  // the process environment is not consulted
      {"A=1\nB=\"\\$A \\${A}\"", {{"A", "1"}, {"B", "$A ${A}"}}},
      // Not references: lower case names, a lone "$", malformed braces.
      {"a=1\nB=$a\nC=cost 5$\nD=${A\nE=${}\nF=${a}",
       {{"a", "1"}, {"B", "$a"}, {"C", "cost 5$"}, {"D", "${A"}, {"E", "${}"}, {"F", "${a}"}}},
  };
  for (const Case& c : cases) {
    base::Result<EnvPairs> got = ParseDotenv(c.input);
    ASSERT_TRUE(got.ok()) << "input: " << c.input << "\nerror: " << got.error().message();
    EXPECT_EQ(got.value(), c.want) << "input: " << c.input << "\ngot: " << show(got.value());
  }
}

TEST(ParseDotenvTest, SyntaxErrorsRejectTheWholeText) {
  const char* const cases[] = {
      "MY-KEY=1",
      "A B=1",
      "ключ=1",
      "A$=1",
      "KEY",
      "KEY\nB=1",
      "export A",
      "export A\n",
      "=1",
      " : 1",
      "A=\"unterminated",
      "A=\"escaped end\\\"",
      "A='unterminated\nB=2",
      "A=\"x\"y",
      "A='x' y",
      "A=1\nBAD-KEY=2\nC=3",
  };
  for (const char* input : cases) {
    base::Result<EnvPairs> got = ParseDotenv(input);
    EXPECT_FALSE(got.ok()) << "input: " << input << "\ngot: " << show(got.value());
  }
}

TEST(ParseDotenvTest, ReferencesCannotGrowValuesWithoutBound) {
  // Each line doubles the last value: 2^40 bytes by the end unless something stops it.
  std::string text = "V0=0123456789abcdef\n";
  for (int i = 1; i <= 40; i++) text += base::Sprintf("V%d=\"$V%d${V%d}\"\n", i, i - 1, i - 1);
  base::Result<EnvPairs> got = ParseDotenv(text);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("line 17: references in the value of V16 make the values "
                                       "longer than"),
            std::string::npos)
      << got.error().message();
  // Many copies of one big value add up as well.
  std::string copies = "A=" + std::string(300000, 'x') + "\n";
  for (int i = 0; i < 3; i++) copies += base::Sprintf("B%d=$A\n", i);
  EXPECT_TRUE(ParseDotenv(copies).ok());
  copies += "B9=$A\n";
  EXPECT_FALSE(ParseDotenv(copies).ok());
}

TEST(ParseDotenvTest, ErrorNamesTheLine) {
  base::Result<EnvPairs> got = ParseDotenv("A=1\n# c\nB=\"two\nlines\"\nBAD KEY=3\n");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("line 5"), std::string::npos) << got.error().message();
}

// A .env file in a fresh directory, removed with it.
class DotenvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quorvel_dotenv_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& text) {
    std::string path = (dir_ / ".env").string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  static std::string env(const char* key) {
    const char* v = std::getenv(key);
    return v ? v : "<unset>";
  }

  std::filesystem::path dir_;
};

TEST_F(DotenvFileTest, FillsOnlyVariablesTheEnvironmentLacks) {
  ScopedEnv guard({"WEBSOCKET_PORT", "QV_T_EMPTY", "QV_T_NEW", "QV_T_REF"});
  guard.Set("WEBSOCKET_PORT", "9000");
  guard.Set("QV_T_EMPTY", "");
  std::string path = write(
      "WEBSOCKET_PORT=8080\nQV_T_EMPTY=filled\nQV_T_NEW=first\nQV_T_NEW=second\n"
      "QV_T_REF=${WEBSOCKET_PORT}\n");

  ASSERT_FALSE(LoadDotenv(path));
  EXPECT_EQ(env("WEBSOCKET_PORT"), "9000");
  EXPECT_EQ(env("QV_T_EMPTY"), "");
  EXPECT_EQ(env("QV_T_NEW"), "second");  // a key repeated in the file ends with its last value
  EXPECT_EQ(env("QV_T_REF"), "8080");    // references see the file, not the environment
  EXPECT_EQ(FromEnvironment().WebSocketPort, 9000);
}

TEST_F(DotenvFileTest, BrokenOrMissingFileSetsNothing) {
  ScopedEnv guard({"QV_T_A", "QV_T_C"});
  std::string path = write("QV_T_A=1\nBAD-KEY=2\nQV_T_C=3\n");
  base::Error err = LoadDotenv(path);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("line 2"), std::string::npos) << err.message();
  EXPECT_EQ(env("QV_T_A"), "<unset>");
  EXPECT_EQ(env("QV_T_C"), "<unset>");

  EXPECT_TRUE(LoadDotenv((dir_ / "absent.env").string()));
}

}  // namespace
}  // namespace config
