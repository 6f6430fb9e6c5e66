#pragma once

#include <functional>
#include <string>

#include "core/environment.h"

namespace shellgtk {

// Installs the system-wide hook for the shell's hotkeys, bound as in env (the settings the
// service child gets), and prints the set-up report. Each hotkey press reaches onHotkey on
// the main thread; appIsActive tells the log whether the press came inside the app. Returns
// what the session makes of global keys, for the status strip ("" on plain X11).
std::string SetupGlobalHotkeys(const shellcore::Environment& env, std::function<bool()> appIsActive,
                               std::function<void(const std::string& name)> onHotkey);

}  // namespace shellgtk
