#include "task/tasks.h"

#include <map>
#include <mutex>
#include <optional>

#include "ai/client.h"
#include "audio/audio.h"
#include "base/text.h"
#include "config/config.h"
#include "console/console.h"
#include "conversation/listen.h"
#include "profile/compose.h"
#include "prompts/prompts.h"
#include "protocol/message.h"
#include "screenshot/pipeline.h"

namespace task {
namespace {

std::mutex g_new_tab_mu;
std::optional<std::chrono::steady_clock::time_point> g_last_new_tab;

void newContext() {
  std::lock_guard lock(g_new_tab_mu);
  auto now = std::chrono::steady_clock::now();
  if (g_last_new_tab && now - *g_last_new_tab < kNewTabGuardInterval) {
    console::CleanPrint(
        "⏸️ Игнорируем дублирующий запрос на создание "
        "вкладки",
        true);
    return;
  }
  g_last_new_tab = now;
  console::CleanPrint("🎯 NewContextTask выполняется - создание нового контекста...", true);
  protocol::BroadcastNewTab();
  console::CleanPrint("✅ Команда создания новой вкладки отправлена в интерфейс", true);
  console::ShowPromptForNextQuestion();
}

}  // namespace

Task ScreenshotActiveWindowTask(std::string prompt, std::string questionType) {
  return [prompt = std::move(prompt), questionType = std::move(questionType)] {
    screenshot::CaptureActiveWindow(prompt, questionType);
  };
}

Task ScreenshotBrowserTask(std::string prompt) {
  return [prompt = std::move(prompt)] { screenshot::CaptureBrowser(prompt); };
}

Task StopGenerationTask() {
  return [] {
    ai::StopGeneration();
    console::SafePrint("\n");
    console::ShowGenerationStopped();
    protocol::BroadcastGenerationStopped();
    console::ShowPromptForNextQuestion();
  };
}

Task VoiceTask(std::string prompt) {
  return [prompt = std::move(prompt)] {
    // While listening everything is already being recorded: the key asks for the answer.
    if (conversation::IsListening() && !config::GetState().IsRecording()) {
      conversation::AnswerNow(0, prompt);
      return;
    }
    if (config::GetState().IsRecording()) {
      console::CleanPrint("🔴 Останавливаем запись...");
      audio::StopCapture(prompt);
    } else {
      audio::StartCapture(prompt);
    }
  };
}

Task NewContextTask() { return newContext; }

Task ListenTask() { return [] { conversation::Toggle(); }; }

Task AnswerTask() { return [] { conversation::AnswerNow(); }; }

Task HelpTask() {
  return [] {
    console::ShowHelp();
    console::ShowPromptForNextQuestion();
  };
}

Task StatusTask() {
  return [] {
    console::ShowStatus();
    console::CleanPrint(profile::ProfileStatusLine());
    console::ShowPromptForNextQuestion();
  };
}

Task CreateTaskFromHotkeyName(const std::string& name) {
  static const std::map<std::string, Task (*)()> kCreators = {
      {"voice", [] { return VoiceTask(std::string(prompts::GeneralPrompt)); }},
      {"voice_design", [] { return VoiceTask(std::string(prompts::DesignPrompt)); }},
      {"screenshot_active",
       [] {
         return ScreenshotActiveWindowTask(std::string(prompts::GeneralPrompt), "screenshot");
       }},
      {"screenshot_browser",
       [] { return ScreenshotBrowserTask(std::string(prompts::GeneralPrompt)); }},
      {"sql", [] { return ScreenshotActiveWindowTask(std::string(prompts::SQLPrompt), "sql"); }},
      {"algo", [] { return ScreenshotActiveWindowTask(std::string(prompts::AlgoPrompt), "algo"); }},
      {"design",
       [] { return ScreenshotActiveWindowTask(std::string(prompts::DesignPrompt), "design"); }},
      {"review",
       [] { return ScreenshotActiveWindowTask(std::string(prompts::ReviewPrompt), "review"); }},
      {"quiz", [] { return ScreenshotActiveWindowTask(std::string(prompts::QuizPrompt), "quiz"); }},
      {"listen", ListenTask},
      {"answer", AnswerTask},
      {"stop", StopGenerationTask},
      {"clear", NewContextTask},
      {"help", HelpTask},
      {"status", StatusTask},
  };
  auto it = kCreators.find(name);
  if (it != kCreators.end()) return it->second();
  return [name] {
    console::CleanPrint(
        base::Sprintf("⚠️ Неизвестный хоткей: %s", name.c_str()));
  };
}

}  // namespace task
