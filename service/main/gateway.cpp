#include <thread>

#include "audio/audio.h"
#include "base/text.h"
#include "config/config.h"
#include "conversation/listen.h"
#include "console/console.h"
#include "hotkey/catalogue.h"
#include "hotkey/report.h"
#include "history/history.h"
#include "main/app.h"
#include "profile/commands.h"
#include "main/settings_page.h"
#include "prompts/prompts.h"
#include "task/queue.h"
#include "task/tasks.h"
#include "task/text.h"
#include "websocket/server.h"
#include "window/window.h"

namespace app {

namespace {

// What the page's help panel shows: the keys in force, the settings that were skipped, the
// chords another program holds and how keys reach us in this session.
protocol::Json hotkeysForPage() {
  const auto& bindings = hotkey::CurrentBindings();
  const auto& report = hotkey::CurrentReport();
  protocol::Json out = protocol::Json::object();
  out["modifiers"] = keyboard::ModifiersLabel(bindings.Common);
  protocol::Json keys = protocol::Json::array();
  for (const auto& row : bindings.Rows) {
    protocol::Json k = protocol::Json::object();
    k["name"] = row.Name;
    k["setting"] = row.Setting;
    k["key"] = row.Combo ? keyboard::KeyLabel(row.Combo->Key) : "";
    k["chord"] = row.Combo ? keyboard::ChordLabel(*row.Combo) : "";
    std::string state = "none";
    for (const auto& c : report.Chords) {
      if (c.Name == row.Name) state = c.State;
    }
    k["state"] = state;
    keys.push_back(std::move(k));
  }
  out["keys"] = std::move(keys);
  protocol::Json problems = protocol::Json::array();
  for (const auto& p : bindings.Problems()) problems.push_back(keyboard::DescribeIssueRu(p));
  out["problems"] = std::move(problems);
  out["session"] = report.Session;
  protocol::Json notice = protocol::Json::array();
  for (const auto& line : report.SessionNotice) notice.push_back(line);
  out["session_notice"] = std::move(notice);
  out["trigger"] = "quorvel-server --trigger ИМЯ";
  return out;
}

}  // namespace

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
  websocket::GetAudioDevicesCallback = []() -> base::Result<protocol::Json> {
    base::Result<audio::AudioDevicesResponse> devices = audio::GetAudioDevicesForUI();
    if (!devices.ok()) return devices.error();
    return devices->ToJson();
  };
  websocket::SetAudioDeviceCallback = [](int64_t index) { return audio::SetAudioDevice(index); };
  websocket::GetCurrentAudioDeviceCallback = [] { return audio::SelectedDeviceName(); };
  websocket::SetMicrophoneDeviceCallback = [](int64_t index) {
    return audio::SetMicrophoneDevice(index);
  };
  websocket::SetSystemAudioDeviceCallback = [](int64_t index) {
    return audio::SetSystemAudioDevice(index);
  };
  websocket::GetCurrentMicrophoneCallback = [] { return audio::SelectedMicrophoneName(); };
  websocket::GetCurrentSystemAudioCallback = [] { return audio::SelectedSystemAudioName(); };
  websocket::CheckBlackHoleCallback = [] { return audio::IsBlackHoleAvailable(); };
  websocket::GetHotkeysCallback = [] { return hotkeysForPage(); };
  websocket::HistoryCommandCallback = history::HandleCommand;
  websocket::ProfileCommandCallback = profile::HandleCommand;
  websocket::SettingsCommandCallback = HandleSettingsCommand;
  websocket::AnswerLineCallback = [](int64_t line) {
    task::Enqueue([line] { conversation::AnswerNow(line); });
  };
  websocket::HideBrowserWindow = window::HideBrowserWindow;
  websocket::ShowBrowserWindow = window::ShowBrowserWindow;

  const int64_t configured = config::Get()->WebSocketPort;
  std::thread([configured] {
    // Checked before narrowing: 4294985365 must not quietly become port 18069.
    base::Error err =
        configured < 0 || configured > 65535
            ? base::Error::New(base::Sprintf("listen tcp :%lld: invalid port",
                                             static_cast<long long>(configured)))
            : websocket::StartServer(static_cast<int>(configured));
    console::CleanPrint(base::Sprintf(
        "⚠️ Ошибка запуска WebSocket сервера: %s", err.message().c_str()));
  }).detach();
}

}  // namespace app
