#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// The user's settings file, $XDG_CONFIG_HOME/quorvel/settings.env, and where every value comes
// from. Precedence, strongest first: the process environment, the settings file, .env in the
// working directory, the built-in default.
//
// Reading a value: config::LookupSetting(key), or the getEnv* helpers of config.h, which read
// through the same layers (so a key added to Config in the usual way is settable here too).
// Writing: config::SaveSettings({{"ANSWER_LANGUAGE", "English"}}); it validates, writes the file
// atomically and rebuilds the configuration, so the next question sees the change.
namespace config {

enum class Source { Environment, SettingsFile, Dotenv, Default };
// "environment", "settings", "dotenv", "default": the names the page shows.
std::string_view SourceName(Source source);

// $XDG_CONFIG_HOME/quorvel (an absolute XDG_CONFIG_HOME only, as the XDG rules say), else
// $HOME/.config/quorvel. Other per-user files (profiles, prompts) live here too.
std::string ConfigDir();
std::string SettingsPath();

struct Lookup {
  std::optional<std::string> Value;  // nullopt: unset everywhere, the default applies
  Source From = Source::Default;
};
Lookup LookupSetting(const std::string& key);
// What the settings file says for `key`, whatever overrides it.
std::optional<std::string> SettingsFileValue(const std::string& key);

// One key to set (a value) or to take out of the settings file (nullopt: the .env value or the
// default applies again).
using SettingChange = std::pair<std::string, std::optional<std::string>>;

// Why `value` cannot be stored for `key` (a clear sentence for the user), or no error. Every
// key: a name of letters, digits and "_"; a value of valid UTF-8 without control characters,
// at most 4096 bytes. Keys with rules of their own (the API key, URLs, booleans, numbers,
// choices) are checked by those rules; see kRules in settings.cpp to add one.
base::Error ValidateSetting(const std::string& key, const std::string& value);

// Validates every change first: one bad value and nothing is written. Then rewrites the
// settings file with only these keys' lines changed (comments, unknown keys and lines with
// errors stay as they are), through a temporary file renamed over the old one, mode 0600 in a
// 0700 folder, and rebuilds the configuration. Changes that set what the file already says
// write nothing.
base::Error SaveSettings(const std::vector<SettingChange>& changes);

// Takes in the settings file again when it changed on disk since it was last read or written
// (an edit by hand) and rebuilds the configuration; does nothing otherwise.
void RefreshSettings();

// A problem in the settings file, reported with its line; the line is kept in the file.
struct SettingsIssue {
  int Line = 0;
  std::string Text;  // "line 3: unknown key FOO (kept, not used)"
};
// Syntax errors of the file as last read, and, once ReportUnknownSettings ran, unknown keys.
std::vector<SettingsIssue> CurrentSettingsIssues();
// Logs every key of the settings file that nothing in the service has read by now. Called
// once at the end of start-up, when every module has read its keys.
void ReportUnknownSettings();

// ---- the file format, for the store and its tests ----

// One line of the file: a setting (Key set) or anything else (blank, comment, broken), kept
// verbatim in Raw.
struct SettingsLine {
  std::string Raw;
  std::string Key;  // empty: not a setting
  std::string Value;
};
struct ParsedSettings {
  std::vector<SettingsLine> Lines;
  std::vector<SettingsIssue> Errors;
};
// One statement per line: [export] KEY=value (or KEY: value); "#" starts a comment line.
// A value is bare (trimmed; " #" starts a comment), 'literal', or "with \n \" \\ \$ escapes".
// Nothing is expanded. A broken line is reported with its number and the rest is still read.
ParsedSettings ParseSettings(std::string_view text);
// KEY=value as the parser reads it back: bare when that is unambiguous, else double-quoted.
std::string FormatSettingLine(const std::string& key, const std::string& value);

// Start-up, called by Initialize: reads the settings file and `dotenv` (the .env variables),
// and puts into the process environment every key the environment lacks, the settings file
// first, so code that reads the environment directly sees the same precedence at start-up.
void LoadLayers(const std::vector<std::pair<std::string, std::string>>& dotenv);
// Forgets the layers (tests); the variables LoadLayers set are the caller's to restore.
void ResetLayersForTesting();

}  // namespace config
