#include "hotkey/catalogue.h"

#include "base/text.h"
#include "console/console.h"
#include "desktop/session.h"
#include "task/tasks.h"

namespace hotkey {
namespace {
std::vector<HotkeyConfig> g_catalogue;
keyboard::Bindings g_bindings;

// The console's help and key list show the keys in force.
void publishKeys(const keyboard::Bindings& b) {
  console::HotkeyKeys keys;
  keys.modifiers = keyboard::ModifiersLabel(b.Common);
  for (size_t p = 0; (p = keys.modifiers.find('+', p)) != std::string::npos; p += 3) keys.modifiers.replace(p, 1, " + ");
  for (const auto& row : b.Rows) {
    if (!row.Combo) {
      keys.keys[row.Name] = keys.chords[row.Name] = "";
      continue;
    }
    keys.chords[row.Name] = keyboard::ChordLabel(*row.Combo);
    keys.keys[row.Name] =
        row.Combo->Mods == b.Common ? keyboard::KeyLabel(row.Combo->Key) : keyboard::ChordLabel(*row.Combo);
  }
  console::SetHotkeyKeys(std::move(keys));
}
}  // namespace

void Initialize() {
  console::CleanPrint("🔧 Начинаем настройку горячих клавиш...");
  g_bindings = keyboard::ResolveBindingsFromEnvironment();
  std::vector<HotkeyConfig> rows;
  for (const auto& row : g_bindings.Rows) {
    std::string n = row.Name;
    std::vector<std::string> keys;
    if (row.Combo) keys = keyboard::ChordKeys(*row.Combo);
    // The listener and the page's trigger_hotkey must produce identical tasks, so both go
    // through the one factory.
    rows.push_back(HotkeyConfig{n, std::move(keys), [n] { return task::CreateTaskFromHotkeyName(n); }});
  }
  g_catalogue = std::move(rows);
  // Under XWayland the keys are not really ours (they reach us only while an X11 window has
  // the focus), so the count says what it is: a catalogue, not registered keys.
  if (quorvel::desktop::DetectSession().kind == quorvel::desktop::SessionKind::kXWayland)
    console::CleanPrint(base::Sprintf("📊 Горячих клавиш в каталоге: %zu", g_catalogue.size()));
  else
    console::CleanPrint(base::Sprintf("📊 Зарегистрировано %zu горячих клавиш", g_catalogue.size()));
  for (const auto& problem : g_bindings.Problems()) console::CleanPrint(keyboard::DescribeIssueRu(problem));
  publishKeys(g_bindings);
}

const std::vector<HotkeyConfig>& Catalogue() { return g_catalogue; }

const keyboard::Bindings& CurrentBindings() { return g_bindings; }

}  // namespace hotkey
