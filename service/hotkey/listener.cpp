#include "hotkey/listener.h"

#include <memory>
#include <thread>

#include "base/text.h"
#include "config/config.h"
#include "console/console.h"
#include "desktop/session.h"
#include "hotkey/report.h"
#include "task/queue.h"

namespace hotkey {
namespace {

using Clock = std::chrono::steady_clock;

std::string Dur(std::chrono::nanoseconds d) { return base::FormatDuration(d); }

void listen(bool xwayland) {
  auto hook = std::make_unique<keyboard::Hook>();
  const auto& rows = Catalogue();
  for (const auto& row : rows) {
    if (row.Keys.empty()) continue;  // left without a key by the user's settings
    console::DebugPrintf("🔧 Регистрация горячей клавиши: %s -> %s", row.Name.c_str(),
                         keyboard::FormatKeys(row.Keys).c_str());
    // The catalogue lives for the whole process, so the row can be held by reference.
    hook->Register(row.Keys, [&row](const keyboard::KeyEvent& e) { onHotkey(row, e); });
  }
  size_t registered = 0;
  for (const auto& row : rows) registered += row.Keys.empty() ? 0 : 1;
  // Under XWayland the keys are not really ours: no line may say they are registered.
  if (!xwayland) console::DebugPrintf("✅ Зарегистрировано %zu горячих клавиш", registered);
  console::CleanPrint("🚀 Запуск глобального слушателя клавиатуры...");
  console::ShowHotkeyList();

  console::DebugPrintf("🎯 Запуск keyboard.Hook.Start()...");
  if (base::Error err = hook->Start()) {
    console::CleanPrintf("⚠️  Глобальный слушатель клавиатуры не запущен: %s", err.message().c_str());
    return;
  }
  console::DebugPrintf("🎯 Слушатель клавиатуры: %s", hook->Mechanism().c_str());
  console::DebugPrintf("🎯 Ожидание событий клавиатуры...");
  base::Error err = hook->Wait();
  console::DebugPrintf("⚠️ keyboard.Hook.Process завершился!");
  if (err)
    console::CleanPrintf("⚠️  Глобальные горячие клавиши больше не работают: %s",
                         err.message().c_str());
  hook->End();
}

}  // namespace

void StartListener() {
  for (const auto& line : SessionNoticeLines()) console::CleanPrint(line);
  bool xwayland = quorvel::desktop::DetectSession().kind == quorvel::desktop::SessionKind::kXWayland;
  const auto cfg = config::Get();
  console::DebugPrintf("⚙️  Настройки кулдаунов: GlobalCooldown=%s, HotkeyCooldown=%s, PhantomProtection=%s",
                       Dur(cfg->GlobalCooldown).c_str(), Dur(cfg->HotkeyCooldown).c_str(),
                       Dur(cfg->PhantomProtection).c_str());
  console::DebugPrintf("⚙️  HotkeysEnabled=%s",
                       base::FormatBool(config::GetState().HotkeysEnabled).c_str());
  std::thread(listen, xwayland).detach();
}

bool canExecuteHotkey(const std::string& name) { return canExecuteHotkey(name, Clock::now()); }

bool canExecuteHotkey(const std::string& name, Clock::time_point now) {
  const auto cfg = config::Get();
  auto& st = config::GetState();
  using std::chrono::nanoseconds;
  // A time never set lies infinitely far back, so its test always passes.
  if (cfg->GlobalCooldown > nanoseconds::zero() && st.LastGlobalHotkey) {
    nanoseconds since = now - *st.LastGlobalHotkey;
    if (since < cfg->GlobalCooldown) {
      console::DebugPrintf("⏳ GlobalCooldown: %s < %s для: %s", Dur(since).c_str(),
                           Dur(cfg->GlobalCooldown).c_str(), name.c_str());
      return false;
    }
  }
  if (cfg->HotkeyCooldown > nanoseconds::zero()) {
    auto it = st.LastHotkeyTime.find(name);
    if (it != st.LastHotkeyTime.end()) {
      nanoseconds since = now - it->second;
      if (since < cfg->HotkeyCooldown) {
        console::DebugPrintf("⏳ HotkeyCooldown: %s < %s для: %s", Dur(since).c_str(),
                             Dur(cfg->HotkeyCooldown).c_str(), name.c_str());
        return false;
      }
    }
  }
  if (cfg->PhantomProtection > nanoseconds::zero() && st.LastHotkeyAction) {
    nanoseconds since = now - *st.LastHotkeyAction;
    if (since < cfg->PhantomProtection) {
      console::DebugPrintf("⏳ PhantomProtection: %s < %s для: %s", Dur(since).c_str(),
                           Dur(cfg->PhantomProtection).c_str(), name.c_str());
      return false;
    }
  }
  st.LastHotkeyTime[name] = now;
  st.LastGlobalHotkey = now;
  st.LastHotkeyAction = now;
  return true;
}

void onHotkey(const HotkeyConfig& row, const keyboard::KeyEvent& event) {
  console::DebugPrintf("🔔 Callback вызван для клавиши: %s (комбинация: %s, event: %s)",
                       row.Name.c_str(), keyboard::FormatKeys(row.Keys).c_str(),
                       keyboard::FormatEvent(event).c_str());
  if (row.Name != "stop" && row.Name != "clear" && !canExecuteHotkey(row.Name)) {
    console::DebugPrintf("⏸️ Горячая клавиша %s заблокирована кулдауном", row.Name.c_str());
    return;
  }
  console::DebugPrintf("🔥 Горячая клавиша %s нажата!", row.Name.c_str());
  config::GetState().SetCurrentHotkey(row.Name);
  task::Enqueue(row.TaskCreator());
  console::DebugPrintf("✅ Задача %s добавлена в очередь", row.Name.c_str());
}

}  // namespace hotkey
