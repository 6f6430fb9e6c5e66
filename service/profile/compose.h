#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/state.h"
#include "profile/store.h"

// The system prompt every question is asked with: the user's own prompt or the built-in one,
// one line that names the answer's language, and the active profile in a delimited section.
namespace profile {

// The settings this module reads, as they stand for the next question.
struct Settings {
  std::string AnswerLanguage = "auto";  // "auto" or a language's name
  std::string Profile;                  // empty: none
  int64_t MaxChars = 48000;
  std::vector<std::string> Skip;        // prompt types asked without the profile
};
Settings CurrentSettings();

// Changes one of ANSWER_LANGUAGE, PROFILE, PROFILE_MAX_CHARS, PROFILE_SKIP after checking its
// value: through the writer when one is installed (the settings file, which the configuration
// is then read from), else for this process only.
base::Error ChangeSetting(std::string_view key, std::string_view value);
using SettingWriter = std::function<base::Error(const std::string& key, const std::string& value)>;
void SetSettingWriter(SettingWriter writer);
// Drops this process's changes, once the configuration itself carries them (and in tests).
void ForgetChangedSettings();

// The language a question is written in, as the name the instruction uses: "русский",
// "English", "Deutsch", "Français", "Español"; empty when the text gives no sign of one.
std::string DetectLanguage(std::string_view text);

// The one line that tells the model the answer's language. `setting` is ANSWER_LANGUAGE; in
// "auto" it follows `question`, else the last question of `history` that was asked in words,
// else Russian, the language of the interface.
std::string LanguageInstruction(std::string_view setting, std::string_view question,
                                const std::vector<config::HistoryEntry>& history);

// The profile's section of the system prompt; empty for an empty profile.
std::string ProfileSection(const Profile& p);

// The whole system prompt for a question asked with `prompt` (one of the built-in ones, which
// names the type; any other text is kept as it is). `question` is the question's text, empty
// for a screenshot.
std::string ComposeSystemPrompt(std::string_view prompt, std::string_view question,
                                const std::vector<config::HistoryEntry>& history);

// One line for the status: which profile is active, with its size.
std::string ProfileStatusLine();

}  // namespace profile
