#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "config/state.h"

namespace config {

// The process-wide configuration, read from the environment (filled in from .env where the
// environment lacks a key). Immutable after Initialize, so it is read without a lock.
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

// Loads .env from the working directory, reads every key and creates the shared State.
// Cannot fail: a missing or broken .env gives one warning line on the diagnostic log.
void Initialize();

// Installs a given configuration and a fresh State; for tests and tools.
void InitializeWith(const Config& cfg);

// Reads the environment (and nothing else) into a Config; Initialize = load .env + this.
Config FromEnvironment();

const Config& Get();
State& GetState();

// Value parsing of the environment: an unset, empty or malformed value gives the default.
int64_t getEnvInt(const char* key);
int64_t getEnvIntWithDefault(const char* key, int64_t def);
bool getEnvBool(const char* key);
bool getEnvBoolWithDefault(const char* key, bool def);

// The exact forms accepted: "1" "t" "T" "TRUE" "true" "True" and their false twins; an
// optional sign and decimal digits within int64. Return false when the text is not one.
bool ParseBool(const std::string& text, bool* out);
bool ParseInt(const std::string& text, int64_t* out);

}  // namespace config
