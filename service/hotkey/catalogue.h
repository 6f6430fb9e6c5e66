#pragma once

#include <functional>
#include <string>
#include <vector>

#include "task/queue.h"

namespace hotkey {

// One hotkey: its wire name, the keys held for it (main key first, then shift, ctrl, alt,
// cmd) and a maker of a fresh task per press.
struct HotkeyConfig {
  std::string Name;
  std::vector<std::string> Keys;
  std::function<task::Task()> TaskCreator;
};

// Builds the thirteen rows, announcing it on the console. Called once at start-up.
void Initialize();
// The rows in registration order; empty before Initialize.
const std::vector<HotkeyConfig>& Catalogue();

}  // namespace hotkey
