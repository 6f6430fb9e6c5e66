#include "main/app.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "ai/client.h"
#include "audio/audio.h"
#include "history/history.h"
#include "base/text.h"
#include "config/config.h"
#include "config/settings.h"
#include "console/console.h"
#include "console/status_extra.h"
#include "conversation/listen.h"
#include "hotkey/catalogue.h"
#include "hotkey/listener.h"
#include "hotkey/report.h"
#include "hotkey/trigger.h"
#include "context/context.h"
#include "profile/compose.h"
#include "prompts/prompts.h"
#include "screenshot/capture_area.h"
#include "task/queue.h"
#include "task/tasks.h"
#include "task/text.h"

namespace app {

namespace {
constexpr const char* kFixInSettings =
    "⚙️ Исправить ключ, URL или прокси можно в окне QuorvelBot: «Настройки…»";
}  // namespace

base::Error ReadLines(int fd, const std::function<void(std::string)>& onLine) {
  std::string pending;
  char buf[16384];
  auto emit = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    onLine(std::move(line));
  };
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::New(std::strerror(errno));
    }
    if (n == 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl + 1 - start > kMaxConsoleLine) break;
      emit(pending.substr(start, nl - start));
    }
    pending.erase(0, start);
    // What is left has no line end yet; once it cannot fit with one, the line is too long.
    size_t nl = pending.find('\n');
    size_t lineLen = nl == std::string::npos ? pending.size() + 1 : nl + 1;
    if (lineLen > kMaxConsoleLine) {
      return base::Error::New(
          base::Sprintf("строка длиннее %zu байт", static_cast<size_t>(kMaxConsoleLine)));
    }
  }
  if (!pending.empty()) emit(std::move(pending));
  return {};
}

void consoleInputHandler() {
  base::Error err = ReadLines(STDIN_FILENO, [](std::string line) {
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty()) return;
    task::Enqueue([q = std::string(trimmed)] {
      task::ProcessTextInput(q, std::string(prompts::GeneralPrompt));
    });
  });
  if (err) {
    console::CleanPrint(
        base::Sprintf("❌ Ошибка чтения консольного ввода: %s", err.message().c_str()));
  }
}

void cleanup() {
  console::CleanPrint("👋 Завершение работы QuorvelBot системы...");
  conversation::Stop();
  history::Flush();
  audio::Terminate();
}

base::Error run() {
  console::CleanPrint("🚀 Запуск QuorvelBot системы...");

  // Without a working key the service still starts: the page is where the key is set, so a
  // missing or rejected one is explained there, and the next question uses what is saved.
  if (base::Error err = ai::Initialize()) {
    if (ai::CurrentProblem() == ai::kNeedKeySentence) {
      console::CleanPrint(ai::kNeedKeySentence);
    } else {
      console::CleanPrint("⚠️ Ошибка инициализации AI клиента: " + err.message());
      console::CleanPrint(kFixInSettings);
    }
  }
  if (base::Error err = audio::Initialize()) {
    return base::Error::Wrap("ошибка инициализации аудио системы", err);
  }
  if (base::Error err = audio::AutoSelectDevices()) {
    console::CleanPrint("⚠️ Предупреждение при автоматическом выборе устройств: " + err.message());
  }

  history::Start(history::OptionsFromEnvironment());
  context::SetSystemPromptComposer(profile::ComposeSystemPrompt);
  // The page's profile choices are settings like any other: kept in the settings file.
  profile::SetSettingWriter([](const std::string& key, const std::string& value) -> base::Error {
    if (base::Error err = config::SaveSettings({{key, value}})) return err;
    if (config::LookupSetting(key).From == config::Source::Environment) {
      return base::Error::New(base::Sprintf(
          "сохранено в %s, но действует переменная окружения %s, заданная при запуске",
          config::SettingsPath().c_str(), key.c_str()));
    }
    return {};
  });
  if (!profile::CurrentSettings().Profile.empty()) console::CleanPrint(profile::ProfileStatusLine());

  task::CreateTaskQueue(task::kTaskQueueCapacity);
  task::StartProcessor();

  hotkey::Initialize();
  // Before the listener's thread opens its own connection: libXau, which every X connection
  // goes through, keeps the authority file's name in one static buffer.
  hotkey::ReportKeys();
  screenshot::PrepareCapture();

  const char* disable = std::getenv("DISABLE_NATIVE_HOTKEYS");
  if (disable != nullptr && std::string_view(disable) == "true") {
    console::CleanPrint(
        "ℹ️  Нативные горячие клавиши отключены (ими "
        "управляет "
        "приложение-оболочка)");
    console::ShowHotkeyList();
  } else {
    hotkey::StartListener();
  }
  // A desktop shortcut's command presses a hotkey as the page's button does.
  if (base::Error err = hotkey::StartTriggerSocket(
          [](const std::string& name) {
            task::Enqueue(task::CreateTaskFromHotkeyName(name));
            console::DebugPrintf("✅ Задача %s добавлена в очередь командой --trigger", name.c_str());
          })) {
    console::CleanPrint("⚠️  Команда quorvel-server --trigger недоступна: " + err.message());
  } else {
    console::DebugPrintf("⌨️  quorvel-server --trigger ИМЯ слушает на %s", hotkey::TriggerSocketPath().c_str());
  }

  if (config::Get()->WebSocketEnabled) {
    startGateway();
  } else {
    console::CleanPrint("ℹ️ WebSocket сервер отключен (WEBSOCKET_ENABLED=false)");
  }

  std::thread(consoleInputHandler).detach();
  // Every module has read its keys by now; what is left in the settings file is unknown.
  config::ReportUnknownSettings();

  console::SetStatusExtra(conversation::StatusSummary);
  if (config::getEnvBool("LISTEN_ON_START")) conversation::Start();

  const std::string rule(60, '=');
  console::CleanPrint("\n" + rule);
  console::CleanPrint("🎯 QuorvelBot ГОТОВ ПОМОГАТЬ ТЕБЕ ПОБЕЖДАТЬ!!");
  console::ShowHelp();
  console::CleanPrint("\n" + rule);
  console::CleanPrint("🛑 Для выхода нажмите Ctrl+C");
  console::CleanPrint(rule);

  for (;;) pause();
}

}  // namespace app
