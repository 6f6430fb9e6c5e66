#pragma once

#include <chrono>
#include <string>

#include "hotkey/catalogue.h"
#include "keyboard/keyboard.h"

namespace hotkey {

// Registers every catalogue row with the system-wide keyboard listener and starts it on a
// thread of its own; returns at once. When the listener cannot start or stops (the X server
// went away) the service goes on without native hotkeys.
void StartListener();

// True when a press of `name` counts under the three cooldowns; on true the bookkeeping has
// been updated, on false nothing changed. Only the listener thread calls it.
bool canExecuteHotkey(const std::string& name);
bool canExecuteHotkey(const std::string& name, std::chrono::steady_clock::time_point now);

// What one key-down of a complete combination does for its row: the cooldown test ("stop"
// and "clear" skip it), the current hotkey, the task queued (waiting while the queue is full).
void onHotkey(const HotkeyConfig& row, const keyboard::KeyEvent& event);

}  // namespace hotkey
