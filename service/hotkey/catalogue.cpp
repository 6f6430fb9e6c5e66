#include "hotkey/catalogue.h"

#include "base/text.h"
#include "console/console.h"
#include "task/tasks.h"

namespace hotkey {
namespace {
std::vector<HotkeyConfig> g_catalogue;
}  // namespace

void Initialize() {
  console::CleanPrint("🔧 Начинаем настройку горячих клавиш...");
  static const std::pair<const char*, const char*> kRows[] = {
      {"voice", "space"},
      {"screenshot_active", "s"},
      {"screenshot_browser", "b"},
      {"sql", "q"},
      {"algo", "m"},
      {"design", "d"},
      {"voice_design", "f"},
      {"review", "r"},
      {"quiz", "u"},
      {"stop", "x"},
      {"clear", "w"},
      {"help", "h"},
      {"status", "i"},
  };
  std::vector<HotkeyConfig> rows;
  for (const auto& [name, key] : kRows) {
    std::string n = name;
    // The listener and the page's trigger_hotkey must produce identical tasks, so both go
    // through the one factory.
    rows.push_back(HotkeyConfig{n, {key, "shift", "ctrl", "alt", "cmd"}, [n] {
                                  return task::CreateTaskFromHotkeyName(n);
                                }});
  }
  g_catalogue = std::move(rows);
  console::CleanPrint(base::Sprintf("📊 Зарегистрировано %zu горячих клавиш", g_catalogue.size()));
}

const std::vector<HotkeyConfig>& Catalogue() { return g_catalogue; }

}  // namespace hotkey
