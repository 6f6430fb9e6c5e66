#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shellcore {

// The shell's hotkeys are keyed by key position, in the ANSI virtual key codes that the
// shell's log lines and other platforms share (Space 49, S 1, ...). A key-down event names
// its key by the first layout group's symbol, so a key is found by position even while a
// Cyrillic layout is active.
const std::map<uint16_t, std::string>& HotkeyTable();

// Position code of a first-group key name ("s", "space", "Return", "F5"); none for keys
// without one, modifier keys included.
std::optional<uint16_t> KeyCodeForName(std::string_view keyName);
bool IsModifierKey(std::string_view keyName);

struct KeyDown {
  std::string key;  // first layout group's key symbol name
  bool shift = false, ctrl = false, alt = false, super = false;
  bool repeat = false;
};

// Device-independent modifier flags as the logs print them.
uint32_t ModifierFlags(const KeyDown& k);

struct KeyOutcome {
  std::vector<std::string> lines;
  std::optional<std::string> hotkey;  // the name to send, when the press is a hotkey
};

// Every matching key-down, auto-repeats included, yields the hotkey: the service owns any
// cooldown. Presses without Ctrl, Alt or Super are typing, not chords: they are neither
// logged nor matched, so what the user types elsewhere never reaches the log.
KeyOutcome HandleKeyDown(const KeyDown& k, bool insideApp);

// The set-up report. hookError is empty when the system-wide hook is running.
std::vector<std::string> SetupLines(const std::string& hookError);

// The script evaluated in the page to send a hotkey over the page's own WebSocket. Names
// come only from HotkeyTable, so they are inserted as they are.
std::string HotkeyScript(const std::string& name);

}  // namespace shellcore
