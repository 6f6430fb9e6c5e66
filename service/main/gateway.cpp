#include <thread>

#include "base/text.h"
#include "config/config.h"
#include "console/console.h"
#include "main/app.h"
#include "prompts/prompts.h"
#include "task/queue.h"
#include "task/tasks.h"
#include "task/text.h"
#include "websocket/server.h"
#include "window/window.h"

namespace app {

void startGateway() {
  websocket::HotkeyCallback = [](const std::string& name) {
    task::Enqueue(task::CreateTaskFromHotkeyName(name));
    console::CleanPrint(
        base::Sprintf("✅ Задача %s добавлена в очередь из веб-интерфейса", name.c_str()), true);
  };
  websocket::TextInputCallback = [](int64_t tab, const std::string& text) {
    config::GetState().SetCurrentTabId(tab);
    task::Enqueue([tab, text] {
      task::ProcessTextInputForTab(tab, text, std::string(prompts::GeneralPrompt));
    });
    console::CleanPrint(
        base::Sprintf("✅ Текстовый запрос добавлен в очередь из веб-интерфейса (вкладка %lld)",
                      static_cast<long long>(tab)),
        true);
  };
  websocket::HideBrowserWindow = window::HideBrowserWindow;
  websocket::ShowBrowserWindow = window::ShowBrowserWindow;
  // The audio slots are filled when the audio subsystem lands; until then the page's audio
  // commands get the gateway's "callback not registered" answers.

  int port = static_cast<int>(config::Get().WebSocketPort);
  std::thread([port] {
    base::Error err = websocket::StartServer(port);
    console::CleanPrint(base::Sprintf(
        "⚠️ Ошибка запуска WebSocket сервера: %s", err.message().c_str()));
  }).detach();
}

}  // namespace app
