#include "gtk/global_keys.h"

#include <fstream>
#include <optional>
#include <sstream>

#include "config/settings.h"
#include "core/hotkeys.h"
#include "core/relay.h"
#include "desktop/session.h"
#include "gtk/key_hook.h"
#include "gtk/main_thread.h"
#include "keyboard/bindings.h"

namespace shellgtk {

std::string SetupGlobalHotkeys(const shellcore::Environment& env, std::function<bool()> appIsActive,
                               std::function<void(const std::string&)> onHotkey) {
  // The keys are read as the child will read them, from what it is started with and the user's
  // settings file, so the page (which the service fills from the same settings) shows the keys
  // that work here.
  std::ifstream file(config::SettingsPath(), std::ios::binary);
  std::ostringstream text;
  if (file) text << file.rdbuf();
  shellcore::Environment settings = shellcore::SettingsFileValues(text.str());
  shellcore::UseBindings(keyboard::ResolveBindings(
      [&](const std::string& key) { return shellcore::ServiceSetting(env, settings, key); }));
  std::string error = StartKeyHook([appIsActive, onHotkey](shellcore::KeyDown key) {
    // The hook's thread: the page and the window belong to the main thread.
    OnMainThread([appIsActive, onHotkey, key = std::move(key)] {
      shellcore::KeyOutcome outcome = shellcore::HandleKeyDown(key, appIsActive());
      for (const auto& line : outcome.lines) shellcore::PrintLine(line);
      if (outcome.hotkey) onHotkey(*outcome.hotkey);
    });
  });
  auto session = quorvel::desktop::DetectSession();
  std::string kind = quorvel::desktop::SessionKindName(session.kind);
  for (const auto& line : shellcore::SetupLines(error, shellcore::SessionNotice(kind, session.evidence))) {
    shellcore::PrintLine(line);
  }
  return shellcore::SessionStatusNotice(kind);
}

}  // namespace shellgtk
