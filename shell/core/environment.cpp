#include "core/environment.h"

#include "config/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace shellcore {

int PortFromEnvironment(const char* value) {
  if (value == nullptr) return kDefaultPort;
  std::string_view v(value);
  size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  if (i == v.size()) return kDefaultPort;
  for (size_t j = i; j < v.size(); ++j) {
    if (v[j] < '0' || v[j] > '9') return kDefaultPort;
  }
  errno = 0;
  long long n = std::strtoll(value, nullptr, 10);
  // A number that does not fit the port's integer type is no port at all.
  if (errno == ERANGE || n > 2147483647LL || n < -2147483648LL) return kDefaultPort;
  return static_cast<int>(n);
}

namespace {

// Length of the line break starting at text[i], or 0. U+2028 and U+2029 are E2 80 A8/A9.
size_t breakAt(std::string_view text, size_t i) {
  char c = text[i];
  if (c == '\n' || c == '\r') return 1;
  if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
      static_cast<unsigned char>(text[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
       static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
    return 3;
  }
  return 0;
}

std::string_view trimSpacesTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void mergeLine(Environment& env, std::string_view line) {
  line = trimSpacesTabs(line);
  if (line.empty() || line.front() == '#') return;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  env[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
}

}  // namespace

void MergeDotEnv(Environment& env, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = breakAt(text, i);
    if (len == 0) {
      ++i;
      continue;
    }
    mergeLine(env, text.substr(start, i - start));
    i += len;
    start = i;
  }
  mergeLine(env, text.substr(start));
}

Environment ChildEnvironment(Environment inherited, const std::optional<std::string>& dotenvText,
                             int port) {
  if (dotenvText) {
    Environment fromFile;
    MergeDotEnv(fromFile, *dotenvText);
    std::string keys;
    for (auto& [key, value] : fromFile) {
      inherited[key] = value;
      if (key == "WEBSOCKET_ENABLED" || key == "WEBSOCKET_PORT" || key == "DISABLE_NATIVE_HOTKEYS")
        continue;
      keys += keys.empty() ? "" : ",";
      keys += key;
    }
    // The service ranks .env below the user's settings file; without this it would take these
    // values for the user's own environment, which outranks the file.
    if (!keys.empty()) inherited[kDotenvKeysVariable] = keys;
  }
  inherited["WEBSOCKET_ENABLED"] = "true";
  inherited["WEBSOCKET_PORT"] = std::to_string(port);
  inherited["DISABLE_NATIVE_HOTKEYS"] = "true";
  return inherited;
}

std::optional<std::string> ServiceSetting(const Environment& childEnv, const Environment& settingsFile,
                                          const std::string& key) {
  auto inChild = childEnv.find(key);
  bool fromDotenv = false;
  if (auto keys = childEnv.find(kDotenvKeysVariable); keys != childEnv.end()) {
    std::string_view rest = keys->second;
    while (!rest.empty() && !fromDotenv) {
      std::string_view name = rest.substr(0, rest.find(','));
      fromDotenv = name == key;
      rest.remove_prefix(std::min(rest.size(), name.size() + 1));
    }
  }
  if (inChild != childEnv.end() && !fromDotenv) return inChild->second;
  if (auto it = settingsFile.find(key); it != settingsFile.end()) return it->second;
  if (inChild != childEnv.end()) return inChild->second;
  return std::nullopt;
}

Environment SettingsFileValues(std::string_view text) {
  Environment values;
  for (const config::SettingsLine& line : config::ParseSettings(text).Lines) {
    if (!line.Key.empty()) values[line.Key] = line.Value;
  }
  return values;
}

std::string PageUrl(int port) { return PollUrl(port) + "/"; }
std::string PollUrl(int port) { return "http://localhost:" + std::to_string(port); }

}  // namespace shellcore
