#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/preferences.h"

namespace shellcore {

// What a menu item does. Each front end carries these out in one place; Hotkey and
// PageScript need nothing of their own there, so an item of either kind is one entry in
// MainMenu() and nothing else.
enum class MenuAction {
  Separator,
  ShowAbout,
  ToggleAlwaysOnTop,
  ToggleHideInScreenshots,
  Quit,
  Reload,
  ResetZoom,
  ZoomIn,
  ZoomOut,
  Minimize,
  ZoomWindow,
  Hotkey,      // sends `argument` to the service as a hotkey through the page, as the keys do
  PageScript,  // evaluates `argument` in the page
};

struct MenuItem {
  std::string label;
  MenuAction action = MenuAction::Separator;
  // Shown accelerator, pressed with the platform's command modifier (Ctrl here), as an X
  // key symbol name ("t", "0", "plus"); empty for none.
  std::string key;
  // Hotkey name (Hotkey) or script (PageScript); empty otherwise.
  std::string argument;
  // Further keys for the same item, not shown: on most layouts "+" itself needs Shift.
  std::vector<std::string> alternateKeys;
  std::string tooltip;
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

// The main menu bar, in order.
const std::vector<Menu>& MainMenu();

// The check mark a toggle item shows for the current options; none for other items.
std::optional<bool> CheckState(MenuAction action, const WindowOptions& options);

}  // namespace shellcore
