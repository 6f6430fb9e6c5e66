#pragma once

#include <functional>
#include <string>
#include <vector>

#include "keyboard/bindings.h"
#include "task/queue.h"

namespace hotkey {

// One hotkey: its wire name, the keys held for it (main key first, then the modifiers among
// shift, ctrl, alt, cmd; empty when the user's settings leave it without a key) and a maker of
// a fresh task per press.
struct HotkeyConfig {
  std::string Name;
  std::vector<std::string> Keys;
  std::function<task::Task()> TaskCreator;
};

// Builds the thirteen rows with the keys in force (the user's HOTKEY_* settings over the
// defaults), announcing it on the console and naming every setting that was skipped.
// Called once at start-up, after the configuration.
void Initialize();
// The keys in force, as Initialize resolved them.
const keyboard::Bindings& CurrentBindings();
// The rows in registration order; empty before Initialize.
const std::vector<HotkeyConfig>& Catalogue();

}  // namespace hotkey
