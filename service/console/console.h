#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

// The service's console printer: every user-facing line goes through here, time-stamped and
// under the state's PrintLock, so lines from concurrent tasks never interleave. Every fixed
// console text shared between modules lives in this module too.
namespace console {

// "[HH:MM:SS] message\n" in one write. With debugOnly, nothing unless DebugMode is on.
void CleanPrint(std::string_view message, bool debugOnly = false);
void CleanPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void DebugPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A question or command that ends in failure before its answer began: the line on the console
// and the same text to every page as an "error" message, since the user of the desktop app
// never sees the console. Every such ending goes through here.
void ReportFailure(std::string_view line);
// The text as it is (control characters neutralised): no stamp, no line end. When it leaves a
// line open, the next stamped line begins with the line end.
void SafePrint(std::string_view text);

void ShowHelp();
void ShowStatus();
// Adds a line to what ShowStatus prints, from a module the console cannot see (the audio's
// echo cancellation); the provider may return "" to print nothing. One per name.
void SetStatusLine(const std::string& name, std::function<std::string()> provider);
void ShowContextInfo();
void ShowGenerationComplete();
void ShowGenerationStopped();
void ShowPromptForNextQuestion();
void HighlightQuestionType(std::string_view questionType, std::string_view question = {});

// The fourteen lines of the hotkey list, printed at start-up by whoever owns the hotkeys.
void ShowHotkeyList();

// The keys in force, which the help and the hotkey list show: set once at start-up by the
// hotkey module, before any reader. `modifiers` is the common set as people write it
// ("Ctrl + Alt + Super + Shift"); per hotkey name, `keys` holds what the list shows (the key
// alone when it takes the common set, else its whole chord) and `chords` the whole chord;
// "" for an action without a key.
struct HotkeyKeys {
  std::string modifiers;
  std::map<std::string, std::string> keys;
  std::map<std::string, std::string> chords;
};
void SetHotkeyKeys(HotkeyKeys keys);

// Fixed texts, exposed for the pieces that build bigger outputs and for tests.
std::string HelpText();
std::string StatusText(bool recording, bool generating, bool textInput, bool hotkeys,
                       long long contextSize, long long messages, std::string_view provider,
                       std::string_view model, bool debug);
std::string QuestionBanner(std::string_view questionType, std::string_view question);

inline constexpr std::string_view kNextQuestion =
    "💡 Готов к следующему вопросу! Задайте новый запрос или используйте горячие клавиши.";

}  // namespace console
