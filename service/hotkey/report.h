#pragma once

#include <string>
#include <vector>

#include "keyboard/bindings.h"

namespace hotkey {

// What a user needs to know about the keys at start: which chords another program on this X
// server already holds, and whether the desktop lets global keys reach us at all.
struct ChordStatus {
  std::string Name;
  std::string Chord;  // "Ctrl+Alt+Super+Shift+X", "" when the action has no key
  std::string State;  // "free", "taken", "unknown", "none" (no key)
};

struct KeyReport {
  std::vector<ChordStatus> Chords;  // catalogue order
  std::string Session;              // "x11", "xwayland", "wayland", "none"
  std::string SessionEvidence;      // why ("RandR monitor XWAYLAND0")
  // Lines that say how keys reach the service here; empty on a plain X11 desktop.
  std::vector<std::string> SessionNotice;
};

// Probes the chords in force (a grab that is released at once) and looks at the session;
// prints the block on the console. Call once at start-up, after Initialize; the report stays
// for the page's help panel.
void ReportKeys();
const KeyReport& CurrentReport();

// The console lines about the session's keys (XWayland, Wayland without X, no display);
// empty on plain X11. Shared by the listener's start-up and the report.
std::vector<std::string> SessionNoticeLines();

}  // namespace hotkey
