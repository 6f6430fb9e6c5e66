#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keyboard/bindings.h"

namespace shellcore {

// The shell's hotkeys are the chords in force: the same HOTKEY_* settings the service reads
// (the shell's environment merged with .env, exactly what the child gets), so the key the
// page shows is the key that works here. Set once at start, before the first key; until then
// the defaults hold.
void UseBindings(const keyboard::Bindings& bindings);

// The bound keys by position, in the ANSI virtual key codes that the shell's log lines and
// other platforms share (Space 49, S 1, ...). A key-down event names its key by the first
// layout group's symbol, so a key is found by position even while a Cyrillic layout is
// active. Keys without a position code are left out.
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

// One press, one hotkey: a chord's key going down with exactly its modifiers yields the
// name; its auto-repeats while held yield nothing and are not logged (a held chord would
// otherwise toggle a recording or send a paid request many times a second). Presses without
// Ctrl, Alt or Super are typing, not chords: they are neither logged nor matched, so what
// the user types elsewhere never reaches the log.
KeyOutcome HandleKeyDown(const KeyDown& k, bool insideApp);

// The set-up report. hookError is empty when the system-wide hook is running. sessionNotice
// holds what the session makes of global keys (XWayland: only while an X11 window has the
// focus); when it is not empty no line claims that the keys are registered.
std::vector<std::string> SetupLines(const std::string& hookError,
                                    const std::vector<std::string>& sessionNotice = {});

// English lines about the session's global keys, from the desktop's session kind
// ("xwayland", "wayland", "none", "x11") and its evidence; empty on plain X11.
std::vector<std::string> SessionNotice(const std::string& kind, const std::string& evidence);
// The one-line form for the status strip; "" on plain X11.
std::string SessionStatusNotice(const std::string& kind);

// The script evaluated in the page to send a hotkey over the page's own WebSocket. Names
// come only from HotkeyTable, so they are inserted as they are.
std::string HotkeyScript(const std::string& name);

}  // namespace shellcore
