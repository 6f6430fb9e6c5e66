#include "config/config.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "config/dotenv.h"
#include "config/settings.h"

namespace config {
namespace {

std::mutex g_configMu;
std::shared_ptr<const Config> g_config = std::make_shared<const Config>();
std::unique_ptr<State> g_state;

void publish(Config cfg) {
  auto next = std::make_shared<const Config>(std::move(cfg));
  std::lock_guard lock(g_configMu);
  g_config.swap(next);
}

std::string envText(const char* key) { return LookupSetting(key).Value.value_or(""); }

std::chrono::nanoseconds envMillis(const char* key) {
  // Milliseconds configured, nanoseconds held; saturate instead of overflowing.
  int64_t ms = getEnvInt(key);
  constexpr int64_t kMax = INT64_MAX / 1'000'000;
  if (ms > kMax) ms = kMax;
  if (ms < -kMax) ms = -kMax;
  return std::chrono::nanoseconds(ms * 1'000'000);
}

}  // namespace

bool ParseBool(const std::string& text, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (text == f) return *out = false, true;
  }
  return false;
}

bool ParseInt(const std::string& text, int64_t* out) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
  if (i == text.size()) return false;
  for (size_t j = i; j < text.size(); j++) {
    if (text[j] < '0' || text[j] > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || end != text.c_str() + text.size()) return false;
  *out = v;
  return true;
}

int64_t getEnvIntWithDefault(const char* key, int64_t def) {
  int64_t v;
  return ParseInt(envText(key), &v) ? v : def;
}
int64_t getEnvInt(const char* key) { return getEnvIntWithDefault(key, 0); }

bool getEnvBoolWithDefault(const char* key, bool def) {
  bool v;
  return ParseBool(envText(key), &v) ? v : def;
}
bool getEnvBool(const char* key) { return getEnvBoolWithDefault(key, false); }

Config FromEnvironment() {
  Config c;
  c.APIKey = envText("OPENAI_API_KEY");
  c.OpenAIBaseURL = envText("OPENAI_BASE_URL");
  c.MaxTokens = getEnvInt("MAX_TOKENS");
  c.Model = envText("OPENAI_MODEL");
  c.Socks5ProxyEnabled = getEnvBool("SOCKS5_PROXY_ENABLED");
  c.Socks5ProxyURL = envText("SOCKS5_PROXY_URL");
  c.TranscriptionProvider = envText("TRANSCRIPTION_PROVIDER");
  c.OpenAIWhisperModel = envText("OPENAI_WHISPER_MODEL");
  c.TranscriptionFallbackLocal = getEnvBool("TRANSCRIPTION_FALLBACK_TO_LOCAL");
  c.LocalWhisperModel = envText("LOCAL_WHISPER_MODEL");
  c.HotkeyCooldown = envMillis("HOTKEY_COOLDOWN_MS");
  c.GlobalCooldown = envMillis("GLOBAL_COOLDOWN_MS");
  c.PhantomProtection = envMillis("PHANTOM_PROTECTION_MS");
  c.DebugMode = getEnvBool("DEBUG_MODE");
  c.WebSocketEnabled = getEnvBoolWithDefault("WEBSOCKET_ENABLED", true);
  c.WebSocketPort = getEnvIntWithDefault("WEBSOCKET_PORT", 8080);
  c.ScreenshotArea = envText("SCREENSHOT_AREA");
  c.VoiceLiveTranscription = getEnvBoolWithDefault("VOICE_LIVE_TRANSCRIPTION", true);
  c.EchoCancel = envText("ECHO_CANCEL");
  return c;
}

void Initialize() {
  bool missing = false;
  EnvPairs dotenv;
  if (base::Error err = ReadDotenv(".env", &dotenv, &missing)) {
    if (missing) {
      base::LogLine(
          "⚠️ Предупреждение: .env файл не найден, используются системные "
          "переменные "
          "окружения");
    } else {
      // A file the user wrote and that holds their key must not read as "not found": say
      // where it broke. Nothing of it is used.
      base::Logf("⚠️ Предупреждение: .env файл найден, но отклонён: %s; используются "
                 "системные переменные окружения",
                 err.message().c_str());
    }
  }
  LoadLayers(dotenv);
  InitializeWith(FromEnvironment());
}

void InitializeWith(const Config& cfg) {
  publish(cfg);
  g_state = std::make_unique<State>();
}

void Reload() { publish(FromEnvironment()); }

std::shared_ptr<const Config> Get() {
  std::lock_guard lock(g_configMu);
  return g_config;
}

State& GetState() {
  // Tests and tools that never call Initialize still get a usable state.
  if (!g_state) g_state = std::make_unique<State>();
  return *g_state;
}

}  // namespace config
