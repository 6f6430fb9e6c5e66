#include "core/menu.h"

namespace shellcore {

const std::vector<Menu>& MainMenu() {
  using A = MenuAction;
  static const std::vector<Menu> menus = {
      {"Quorvel",
       {
           {"About Quorvel", A::ShowAbout},
           // The page owns its settings panel; a page too old to have one ignores the item.
           {"Settings…", A::PageScript, "comma", "if (window.openSettings) window.openSettings();"},
           {"Listen", A::Hotkey, "l", "listen", {},
            "Conversation mode: listens to the call and answers the interviewer's questions, "
            "until chosen again."},
           {"", A::Separator},
           {"Always on Top", A::ToggleAlwaysOnTop, "t"},
           {"Hide in Screenshots", A::ToggleHideInScreenshots, "h", "", {},
            "Leaves this window out of the assistant's own screenshots. "
            "Other programs' screenshots and screen sharing still show it."},
           {"", A::Separator},
           {"Quit", A::Quit, "q"},
       }},
      {"View",
       {
           {"Reload", A::Reload, "r"},
           {"Actual Size", A::ResetZoom, "0"},
           {"Zoom In", A::ZoomIn, "plus", "", {"equal", "KP_Add"}},
           {"Zoom Out", A::ZoomOut, "minus", "", {"KP_Subtract"}},
       }},
      {"Window",
       {
           {"Minimize", A::Minimize, "m"},
           {"Zoom", A::ZoomWindow},
       }},
  };
  return menus;
}

std::optional<bool> CheckState(MenuAction action, const WindowOptions& options) {
  switch (action) {
    case MenuAction::ToggleAlwaysOnTop: return options.alwaysOnTop;
    case MenuAction::ToggleHideInScreenshots: return options.hideInScreenshots;
    default: return std::nullopt;
  }
}

}  // namespace shellcore
