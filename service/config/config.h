#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "config/state.h"

namespace config {

// The process-wide configuration: each key from the environment, else the user's settings file,
// else .env, else its default (config/settings.h). One Config is never changed; a saved setting
// publishes a new one, so a question reads the snapshot it took at its start throughout.
struct Config {
  std::string APIKey;
  std::string OpenAIBaseURL;
  int64_t MaxTokens = 0;
  std::string Model;
  bool Socks5ProxyEnabled = false;
  std::string Socks5ProxyURL;
  std::string TranscriptionProvider;
  std::string OpenAIWhisperModel;
  bool TranscriptionFallbackLocal = false;
  std::string LocalWhisperModel;
  std::chrono::nanoseconds HotkeyCooldown{0};
  std::chrono::nanoseconds GlobalCooldown{0};
  std::chrono::nanoseconds PhantomProtection{0};
  bool DebugMode = false;
  bool WebSocketEnabled = true;
  int64_t WebSocketPort = 8080;
  // SCREENSHOT_AREA: "desktop" (or empty), "monitor" or "window"; checked by the capture.
  std::string ScreenshotArea;
  // Transcribe a recording piece by piece while it runs, leaving only the rest for the stop.
  bool VoiceLiveTranscription = true;
  // ECHO_CANCEL: "auto" (or empty), "on" or "off"; checked by the capture.
  std::string EchoCancel;
};

// Loads .env from the working directory and the settings file, reads every key and creates the
// shared State. Cannot fail: a missing or broken file gives a warning on the diagnostic log.
void Initialize();

// Installs a given configuration and a fresh State; for tests and tools.
void InitializeWith(const Config& cfg);

// Reads every key through the layers (environment, settings file, .env) into a Config.
Config FromEnvironment();

// Rebuilds the configuration from the layers and publishes it; the State is kept. Called after
// the settings file changed.
void Reload();

// The configuration in force. Hold the pointer for as long as one consistent set of values is
// needed (one question); call again to see later changes. Never null.
std::shared_ptr<const Config> Get();
State& GetState();

// Value parsing of the layered settings: an unset, empty or malformed value gives the default.
int64_t getEnvInt(const char* key);
int64_t getEnvIntWithDefault(const char* key, int64_t def);
bool getEnvBool(const char* key);
bool getEnvBoolWithDefault(const char* key, bool def);

// The exact forms accepted: "1" "t" "T" "TRUE" "true" "True" and their false twins; an
// optional sign and decimal digits within int64. Return false when the text is not one.
bool ParseBool(const std::string& text, bool* out);
bool ParseInt(const std::string& text, int64_t* out);

}  // namespace config
