#include "console/console.h"
#include "console/status_extra.h"

#include <unistd.h>

#include <cstdarg>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "protocol/message.h"

namespace console {
namespace {

void writeAll(std::string_view text) { base::WriteAll(STDOUT_FILENO, text); }

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += unit;
  return out;
}

// Set while text written by SafePrint waits for its line end (an answer streaming to the
// console); the next stamped line then starts on a line of its own. Under PrintLock.
bool g_lineOpen = false;

std::string closeOpenLine() {
  if (!g_lineOpen) return {};
  g_lineOpen = false;
  return "\n";
}

HotkeyKeys& hotkeyKeys() {
  static HotkeyKeys keys = [] {
    // The catalogue's own keys until the hotkey module says which are in force.
    HotkeyKeys k;
    k.modifiers = "Ctrl + Alt + Cmd + Shift";
    const std::pair<const char*, const char*> defaults[] = {
        {"voice", "Space"}, {"screenshot_active", "S"}, {"screenshot_browser", "B"}, {"sql", "Q"},
        {"algo", "M"},      {"design", "D"},            {"voice_design", "F"},       {"review", "R"},
        {"quiz", "U"},      {"stop", "X"},              {"clear", "W"},              {"help", "H"},
        {"status", "I"},    {"listen", "L"}};
    for (const auto& [name, key] : defaults) {
      k.keys[name] = key;
      k.chords[name] = std::string("Ctrl+Alt+Cmd+Shift+") + key;
    }
    return k;
  }();
  return keys;
}

std::string chordOf(const char* name) {
  const std::string& chord = hotkeyKeys().chords[name];
  return chord.empty() ? "(клавиша не назначена)" : chord;
}

std::string keyOf(const char* name) {
  const std::string& key = hotkeyKeys().keys[name];
  return key.empty() ? "(не назначена)" : key;
}

const std::string kTop = "╔" + repeat("═", 64) + "╗";
const std::string kBottom = "╚" + repeat("═", 64) + "╝";

}  // namespace

void CleanPrint(std::string_view message, bool debugOnly) {
  if (debugOnly && !config::Get()->DebugMode) return;
  std::lock_guard lock(config::GetState().PrintLock);
  std::string line = closeOpenLine() + "[" + base::LocalClock(base::Clock::now()) + "] ";
  // Lines carry questions, answers and errors from outside; none may steer the terminal.
  line.append(base::NeutraliseControls(message));
  line.push_back('\n');
  writeAll(line);
}

void CleanPrintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string message = base::VSprintf(fmt, args);
  va_end(args);
  CleanPrint(message);
}

void DebugPrintf(const char* fmt, ...) {
  if (!config::Get()->DebugMode) return;
  va_list args;
  va_start(args, fmt);
  std::string message = base::VSprintf(fmt, args);
  va_end(args);
  CleanPrint(message, true);
}

void ReportFailure(std::string_view line) {
  CleanPrint(line);
  protocol::BroadcastFailureBeforeAnswer(line);
}

void SafePrint(std::string_view text) {
  std::string safe = base::NeutraliseControls(text);
  std::lock_guard lock(config::GetState().PrintLock);
  if (!safe.empty()) g_lineOpen = safe.back() != '\n';
  writeAll(safe);
}

std::string HelpText() {
  std::string t = "\n";
  t += kTop + "\n";
  t += "║              🎯 QuorvelBot - ПОМОЩНИК                        ║\n";
  t += kBottom + "\n";
  t += "\n";
  t += "📋 ГОРЯЧИЕ КЛАВИШИ (" + hotkeyKeys().modifiers + " + буква):\n\n";
  t += "🎤 ГОЛОСОВОЙ ВВОД:\n";
  t += "   " + chordOf("voice") + " - Начать/остановить запись голоса\n";
  t += "   " + chordOf("listen") +
       " - Режим разговора: слушать собеседование и отвечать на вопросы (вкл/выкл)\n\n";
  t += "📸 СКРИНШОТЫ:\n";
  t += "   " + chordOf("screenshot_active") + " - Скриншот активного окна\n";
  t += "   " + chordOf("screenshot_browser") + " - Скриншот браузера\n\n";
  t += "🎯 СПЕЦИАЛЬНЫЕ ПРОМПТЫ:\n";
  t += "   " + chordOf("sql") + " - SQL анализ (скриншот)\n";
  t += "   " + chordOf("algo") + " - Алгоритмы (скриншот)\n";
  t += "   " + chordOf("design") + " - Системный дизайн (скриншот)\n";
  t += "   " + chordOf("voice_design") + " - Системный дизайн (голос)\n";
  t += "   " + chordOf("review") + " - Code review (скриншот)\n";
  t += "   " + chordOf("quiz") + " - Вопросы для собеседования (скриншот)\n\n";
  t += "🛠️  УПРАВЛЕНИЕ:\n";
  t += "   " + chordOf("stop") + " - Остановить генерацию ИИ\n";
  t += "   " + chordOf("clear") + " - Очистить контекст / Новая вкладка\n";
  t += "   " + chordOf("help") + " - Показать эту справку\n";
  t += "   " + chordOf("status") + " - Показать статус\n\n";
  t += "💡 КОНСОЛЬНЫЕ КОМАНДЫ:\n";
  t += "   Просто введите текст в консоль для отправки запроса в ИИ\n\n";
  t += kBottom + "\n";
  return t;
}

void ShowHelp() { CleanPrint(HelpText()); }

std::string StatusText(bool recording, bool generating, bool textInput, bool hotkeys,
                       long long contextSize, long long messages, std::string_view provider,
                       std::string_view model, bool debug) {
  using base::FormatBool;
  std::string t = "\n";
  t += kTop + "\n";
  t += "║                    📊 СТАТУС СИСТЕМЫ                           ║\n";
  t += kBottom + "\n\n";
  t += "🎤 Запись: " + FormatBool(recording) + "\n";
  t += "🤖 Генерация: " + FormatBool(generating) + "\n";
  t += "⌨️  Текстовый ввод: " + FormatBool(textInput) + "\n";
  t += "🔥 Горячие клавиши: " + FormatBool(hotkeys) + "\n";
  t += "📝 Размер контекста: " + std::to_string(contextSize) + " символов\n";
  t += "💬 История сообщений: " + std::to_string(messages) + "\n\n";
  t += "🔧 Конфигурация:\n";
  t += "   - Провайдер транскрибации: " + std::string(provider) + "\n";
  t += "   - Модель: " + std::string(model) + "\n";
  t += "   - Debug режим: " + FormatBool(debug) + "\n\n";
  t += kBottom + "\n";
  return t;
}

namespace {

std::mutex& statusLinesMu() {
  static std::mutex& mu = *new std::mutex;
  return mu;
}
std::map<std::string, std::function<std::string()>>& statusLines() {
  static auto& lines = *new std::map<std::string, std::function<std::string()>>;
  return lines;
}
std::mutex g_statusMu;
std::function<std::string()> g_statusExtra;

}  // namespace

void SetStatusExtra(std::function<std::string()> extra) {
  std::lock_guard lock(g_statusMu);
  g_statusExtra = std::move(extra);
}

void SetStatusLine(const std::string& name, std::function<std::string()> provider) {
  std::lock_guard lock(statusLinesMu());
  statusLines()[name] = std::move(provider);
}

void ShowStatus() {
  config::State& st = config::GetState();
  const auto cfg = config::Get();
  bool recording = st.IsRecording();
  bool generating = st.IsGenerating();
  auto [count, size] = st.GetDialogCountAndSizeForTab(st.GetCurrentTabId());
  std::string text = StatusText(recording, generating, st.TextInputActive, st.HotkeysEnabled,
                                size, count, cfg->TranscriptionProvider, cfg->Model,
                                cfg->DebugMode);
  std::vector<std::function<std::string()>> providers;
  {
    std::lock_guard lock(statusLinesMu());
    for (const auto& [name, p] : statusLines()) providers.push_back(p);
  }
  for (const auto& p : providers) {
    std::string line = p();
    if (line.empty()) continue;
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += line;
  }
  CleanPrint(text);
  std::function<std::string()> extra;
  {
    std::lock_guard lock(g_statusMu);
    extra = g_statusExtra;
  }
  if (extra) CleanPrint(extra());
}

namespace {

// The summaries show the tab that is current when they print, read before the print lock.
void printCurrentTabSummary(const char* fmt, bool debugOnly) {
  if (debugOnly && !config::Get()->DebugMode) return;
  config::State& st = config::GetState();
  auto [count, size] = st.GetDialogCountAndSizeForTab(st.GetCurrentTabId());
  CleanPrint(base::Sprintf(fmt, static_cast<long long>(count), static_cast<long long>(size)),
             debugOnly);
}

}  // namespace

void ShowContextInfo() {
  printCurrentTabSummary("📊 Контекст: %lld сообщений, %lld символов", true);
}

void ShowGenerationComplete() {
  printCurrentTabSummary(
      "🟢 Генерация ответа закончена | Контекст: %lld диалогов "
      "(%lld "
      "символов)",
      false);
}

void ShowGenerationStopped() {
  printCurrentTabSummary(
      "🛑 Генерация ответа остановлена | Контекст: %lld диалогов "
      "(%lld "
      "символов)",
      false);
}

void ShowPromptForNextQuestion() { CleanPrint(kNextQuestion); }

std::string QuestionBanner(std::string_view questionType, std::string_view question) {
  struct Row {
    std::string_view type, emoji, label;
  };
  static constexpr Row kRows[] = {
      {"sql", "💾", "НОВЫЙ ВОПРОС ПО SQL - СКРИНШОТ"},
      {"algo", "🧮", "НОВЫЙ ВОПРОС ПО АЛГОРИТМАМ - СКРИНШОТ"},
      {"quiz", "📚", "НОВЫЙ ВОПРОС ДЛЯ СОБЕСЕДОВАНИЯ - СКРИНШОТ"},
      {"text", "📝", "НОВЫЙ ТЕКСТОВЫЙ ВОПРОС:"},
      {"voice", "🎤", "НОВЫЙ ГОЛОСОВОЙ ВОПРОС:"},
      {"design", "🏗️", "НОВЫЙ ВОПРОС ПО СИСТЕМНОМУ ДИЗАЙНУ - СКРИНШОТ"},
      {"review", "🔍", "НОВЫЙ ВОПРОС CODE REVIEW - СКРИНШОТ"},
      {"browser", "🌐", "СКРИНШОТ БРАУЗЕРА"},
      {"screenshot", "📸", "СКРИНШОТ"},
  };
  std::string_view emoji = "❓", label = questionType;
  for (const Row& r : kRows) {
    if (r.type == questionType) {
      emoji = r.emoji;
      label = r.label;
      break;
    }
  }
  std::string text = std::string(emoji) + " " + std::string(label);
  if (!question.empty()) text += " " + std::string(question);
  return text;
}

void HighlightQuestionType(std::string_view questionType, std::string_view question) {
  // The colour codes are ours; the question inside them is the user's and is neutralised.
  std::string banner = base::NeutraliseControls(QuestionBanner(questionType, question));
  std::lock_guard lock(config::GetState().PrintLock);
  std::string line = closeOpenLine() + "[" + base::LocalClock(base::Clock::now()) +
                     "] \033[1;43m\033[30m\033[1m" +
                     banner + "\033[0m\n";
  writeAll(line);
}

void ShowHotkeyList() {
  static constexpr std::pair<const char*, const char*> kLines[] = {
      {"voice", "голосовой ввод"},
      {"screenshot_active", "скриншот активного окна"},
      {"screenshot_browser", "скриншот браузера"},
      {"sql", "SQL анализ"},
      {"algo", "алгоритмы"},
      {"design", "системный дизайн"},
      {"voice_design", "голосовой дизайн"},
      {"review", "code review"},
      {"quiz", "quiz"},
      {"stop", "остановить генерацию"},
      {"clear", "очистить контекст"},
      {"help", "помощь"},
      {"status", "статус"},
      {"listen", "режим разговора (вкл/выкл)"},
  };
  CleanPrint("📋 Горячие клавиши (" + hotkeyKeys().modifiers + " + буква):");
  for (const auto& [name, what] : kLines) CleanPrint("   " + keyOf(name) + " - " + what);
}

void SetHotkeyKeys(HotkeyKeys keys) { hotkeyKeys() = std::move(keys); }

}  // namespace console
