#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "config/dotenv_testing.h"
#include "config/settings.h"

namespace config {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// Every key the Config record is read from, so a test can start from a clean environment.
#define QV_ALL_CONFIG_KEYS                                                                   \
  "OPENAI_API_KEY", "OPENAI_BASE_URL", "MAX_TOKENS", "OPENAI_MODEL", "SOCKS5_PROXY_ENABLED", \
      "SOCKS5_PROXY_URL", "TRANSCRIPTION_PROVIDER", "OPENAI_WHISPER_MODEL",                  \
      "TRANSCRIPTION_FALLBACK_TO_LOCAL", "LOCAL_WHISPER_MODEL", "HOTKEY_COOLDOWN_MS",        \
      "GLOBAL_COOLDOWN_MS", "PHANTOM_PROTECTION_MS", "DEBUG_MODE", "WEBSOCKET_ENABLED",      \
      "WEBSOCKET_PORT"

TEST(ParseBoolTest, ExactlyTheTwelveForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    bool v = false;
    EXPECT_TRUE(ParseBool(t, &v)) << t;
    EXPECT_TRUE(v) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool v = true;
    EXPECT_TRUE(ParseBool(f, &v)) << f;
    EXPECT_FALSE(v) << f;
  }
  for (const char* bad : {"", "yes", "no", "on", "off", "2", "-1", " true", "true ", "tRUE", "TRue",
                          "y", "\"true\"", "01"}) {
    bool v = false;
    EXPECT_FALSE(ParseBool(bad, &v)) << "[" << bad << "]";
  }
}

TEST(ParseIntTest, SignAndDecimalDigitsWithinInt64) {
  struct Case {
    const char* text;
    int64_t want;
  } good[] = {
      {"0", 0},
      {"500", 500},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : good) {
    int64_t v = -42;
    EXPECT_TRUE(ParseInt(c.text, &v)) << c.text;
    EXPECT_EQ(v, c.want) << c.text;
  }
  for (const char* bad :
       {"", "+", "-", "500ms", " 1", "1 ", "1e3", "0x10", "1_000", "1.5", "++1", "+-1",
        "9223372036854775808", "-9223372036854775809", "99999999999999999999"}) {
    int64_t v = -42;
    EXPECT_FALSE(ParseInt(bad, &v)) << "[" << bad << "]";
    EXPECT_EQ(v, -42) << "a rejected text must leave the output alone: [" << bad << "]";
  }
}

TEST(GetEnvTest, MalformedOrMissingValuesGiveTheDefault) {
  ScopedEnv guard({"QV_T_VALUE"});
  EXPECT_EQ(getEnvInt("QV_T_VALUE"), 0);
  EXPECT_EQ(getEnvIntWithDefault("QV_T_VALUE", 8080), 8080);
  EXPECT_FALSE(getEnvBool("QV_T_VALUE"));
  EXPECT_TRUE(getEnvBoolWithDefault("QV_T_VALUE", true));

  guard.Set("QV_T_VALUE", "");
  EXPECT_EQ(getEnvIntWithDefault("QV_T_VALUE", 8080), 8080);
  EXPECT_TRUE(getEnvBoolWithDefault("QV_T_VALUE", true));

  guard.Set("QV_T_VALUE", "off");
  EXPECT_TRUE(getEnvBoolWithDefault("QV_T_VALUE", true));
  EXPECT_EQ(getEnvIntWithDefault("QV_T_VALUE", 7), 7);

  guard.Set("QV_T_VALUE", "-12");
  EXPECT_EQ(getEnvIntWithDefault("QV_T_VALUE", 7), -12);

  guard.Set("QV_T_VALUE", "F");
  EXPECT_FALSE(getEnvBoolWithDefault("QV_T_VALUE", true));
}

TEST(FromEnvironmentTest, DefaultsWithAnEmptyEnvironment) {
  ScopedEnv guard({QV_ALL_CONFIG_KEYS});
  Config c = FromEnvironment();
  EXPECT_EQ(c.APIKey, "");
  EXPECT_EQ(c.MaxTokens, 0);
  EXPECT_EQ(c.Model, "");
  EXPECT_FALSE(c.Socks5ProxyEnabled);
  EXPECT_FALSE(c.TranscriptionFallbackLocal);
  EXPECT_EQ(c.HotkeyCooldown, 0ns);
  EXPECT_EQ(c.GlobalCooldown, 0ns);
  EXPECT_EQ(c.PhantomProtection, 0ns);
  EXPECT_FALSE(c.DebugMode);
  EXPECT_TRUE(c.WebSocketEnabled);
  EXPECT_EQ(c.WebSocketPort, 8080);
}

TEST(FromEnvironmentTest, ValuesAsConfigured) {
  ScopedEnv guard({QV_ALL_CONFIG_KEYS});
  struct Case {
    const char* key;
    const char* value;
    void (*check)(const Config&);
  } cases[] = {
      {"WEBSOCKET_ENABLED", "no", [](const Config& c) { EXPECT_TRUE(c.WebSocketEnabled); }},
      {"WEBSOCKET_ENABLED", "off", [](const Config& c) { EXPECT_TRUE(c.WebSocketEnabled); }},
      {"WEBSOCKET_ENABLED", "0", [](const Config& c) { EXPECT_FALSE(c.WebSocketEnabled); }},
      {"WEBSOCKET_ENABLED", "f", [](const Config& c) { EXPECT_FALSE(c.WebSocketEnabled); }},
      {"WEBSOCKET_ENABLED", "false", [](const Config& c) { EXPECT_FALSE(c.WebSocketEnabled); }},
      {"WEBSOCKET_PORT", "9000", [](const Config& c) { EXPECT_EQ(c.WebSocketPort, 9000); }},
      {"WEBSOCKET_PORT", "90o0", [](const Config& c) { EXPECT_EQ(c.WebSocketPort, 8080); }},
      {"DEBUG_MODE", "True", [](const Config& c) { EXPECT_TRUE(c.DebugMode); }},
      {"DEBUG_MODE", "yes", [](const Config& c) { EXPECT_FALSE(c.DebugMode); }},
      {"HOTKEY_COOLDOWN_MS", "500", [](const Config& c) { EXPECT_EQ(c.HotkeyCooldown, 500ms); }},
      {"HOTKEY_COOLDOWN_MS", "500ms", [](const Config& c) { EXPECT_EQ(c.HotkeyCooldown, 0ns); }},
      {"HOTKEY_COOLDOWN_MS", " 500", [](const Config& c) { EXPECT_EQ(c.HotkeyCooldown, 0ns); }},
      {"HOTKEY_COOLDOWN_MS", "1e3", [](const Config& c) { EXPECT_EQ(c.HotkeyCooldown, 0ns); }},
      {"GLOBAL_COOLDOWN_MS", "1",
       [](const Config& c) { EXPECT_EQ(c.GlobalCooldown.count(), 1'000'000); }},
      {"PHANTOM_PROTECTION_MS", "-250",
       [](const Config& c) { EXPECT_EQ(c.PhantomProtection, -250ms); }},
      // Far beyond what nanoseconds can hold: saturates rather than wrapping to a small or
      // negative cooldown.
      {"GLOBAL_COOLDOWN_MS", "9223372036854775807",
       [](const Config& c) { EXPECT_GT(c.GlobalCooldown, 24h * 365 * 100); }},
      {"MAX_TOKENS", "4096", [](const Config& c) { EXPECT_EQ(c.MaxTokens, 4096); }},
      {"OPENAI_MODEL", " gpt-4o ",
       [](const Config& c) { EXPECT_EQ(c.Model, " gpt-4o "); }},  // text keys are not trimmed
      {"SOCKS5_PROXY_ENABLED", "TRUE", [](const Config& c) { EXPECT_TRUE(c.Socks5ProxyEnabled); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=[" + c.value + "]");
    guard.Set(c.key, c.value);
    c.check(FromEnvironment());
    ::unsetenv(c.key);
  }
}

// Initialize reads ".env" from the working directory; each test runs in a fresh one.
class InitializeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() /
           ("quorvel_init_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    // Never the real user's settings file.
    xdg_.Set("XDG_CONFIG_HOME", (dir_ / "config").c_str());
    ResetLayersForTesting();
  }
  void TearDown() override {
    ResetLayersForTesting();
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }

  std::string initializeCapturingLog() {
    ::testing::internal::CaptureStderr();
    Initialize();
    return ::testing::internal::GetCapturedStderr();
  }

  ScopedEnv xdg_{"XDG_CONFIG_HOME"};
  std::filesystem::path old_cwd_, dir_;
};

constexpr const char* kNoDotenvWarning =
    "⚠️ Предупреждение: .env файл не найден, используются системные "
    "переменные "
    "окружения\n";

TEST_F(InitializeTest, WithoutDotenvWarnsAndUsesDefaults) {
  ScopedEnv guard({QV_ALL_CONFIG_KEYS});
  std::string log = initializeCapturingLog();
  EXPECT_NE(log.find(kNoDotenvWarning), std::string::npos) << log;
  EXPECT_TRUE(Get()->WebSocketEnabled);
  EXPECT_EQ(Get()->WebSocketPort, 8080);
  EXPECT_EQ(Get()->HotkeyCooldown, 0ns);
  EXPECT_FALSE(Get()->DebugMode);
  EXPECT_EQ(GetState().GetCurrentTabId(), 1);
}

TEST_F(InitializeTest, DotenvFillsGapsAndEnvironmentWins) {
  ScopedEnv guard({QV_ALL_CONFIG_KEYS});
  guard.Set("WEBSOCKET_PORT", "9000");
  guard.Set("OPENAI_BASE_URL", "");
  std::ofstream(".env") << "# local settings\n"
                           "WEBSOCKET_PORT=8080\n"
                           "OPENAI_BASE_URL=http://127.0.0.1:1/v1\n"
                           "export OPENAI_MODEL=\"gpt-4o-mini\"\n"
                           "HOTKEY_COOLDOWN_MS=300 # ms\n"
                           "DEBUG_MODE=True\n";
  std::string log = initializeCapturingLog();
  EXPECT_EQ(log.find("Предупреждение"), std::string::npos) << log;
  EXPECT_EQ(Get()->WebSocketPort, 9000);
  EXPECT_EQ(Get()->OpenAIBaseURL, "");  // present though empty: the file does not overwrite it
  EXPECT_EQ(Get()->Model, "gpt-4o-mini");
  EXPECT_EQ(Get()->HotkeyCooldown, 300ms);
  EXPECT_TRUE(Get()->DebugMode);
}

TEST_F(InitializeTest, BrokenDotenvWarnsAndContributesNothing) {
  ScopedEnv guard({QV_ALL_CONFIG_KEYS});
  std::ofstream(".env") << "OPENAI_API_KEY=sk-in-the-file\nOPENAI_MODEL=gpt-4o\nWEBSOCKET-PORT=1\n";
  std::string log = initializeCapturingLog();
  // Found and rejected, with where and why; never the "not found" line, never the key.
  EXPECT_EQ(log.find("не найден"), std::string::npos) << log;
  EXPECT_NE(log.find("⚠️ Предупреждение: .env файл найден, но отклонён: .env: line 3: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("; используются системные переменные окружения\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("sk-in-the-file"), std::string::npos) << log;
  EXPECT_EQ(Get()->APIKey, "");
  EXPECT_EQ(Get()->Model, "");
  EXPECT_EQ(Get()->WebSocketPort, 8080);
}

}  // namespace
}  // namespace config
