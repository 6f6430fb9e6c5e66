#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace shellcore {

using Environment = std::map<std::string, std::string>;

constexpr int kDefaultPort = 8080;

// The port comes only from the shell's own environment, never from .env: the value must be
// a whole decimal integer with an optional sign; anything else keeps the default.
int PortFromEnvironment(const char* value);

// The shell's own reading of .env, deliberately simpler than the service's: lines split at
// LF, CR, U+2028 and U+2029; trimmed of spaces and tabs; blank, "#" and "="-less lines
// skipped; key before the first "=", value after it, both kept verbatim (quotes included).
// Later lines win.
void MergeDotEnv(Environment& env, std::string_view text);

// Names the keys of the child's environment that came from .env, comma-separated.
constexpr const char* kDotenvKeysVariable = "QUORVEL_DOTENV_KEYS";

// What the service child is started with: the inherited environment, then .env (when it
// was read, its keys named in kDotenvKeysVariable), then the three fixed keys, which always win.
Environment ChildEnvironment(Environment inherited, const std::optional<std::string>& dotenvText,
                             int port);

// A setting as the service child reads it: a key of the child's environment that did not come
// from .env is the user's environment and wins; then the user's settings file; then .env. The
// app resolves its hotkeys this way, so the keys it listens to are the keys the page shows.
std::optional<std::string> ServiceSetting(const Environment& childEnv, const Environment& settingsFile,
                                          const std::string& key);
// The values of the user's settings file (config::ParseSettings; the last line of a key wins).
Environment SettingsFileValues(std::string_view text);

std::string PageUrl(int port);  // "http://localhost:<port>/"
std::string PollUrl(int port);  // "http://localhost:<port>" (no path)

}  // namespace shellcore
