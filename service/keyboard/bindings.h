#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "keyboard/keyboard.h"

// Which chord runs which hotkey. The defaults are the catalogue's keys under Ctrl+Alt+Super+
// Shift; the user may change the common modifier set (HOTKEY_MODIFIERS) and any action's key
// (HOTKEY_<NAME>, for example HOTKEY_VOICE=f9 or HOTKEY_STOP=ctrl+alt+x). The service's
// listener and the desktop shell read the same settings through this one resolver, so the
// key a page shows is the key that works in either host.
namespace keyboard {

struct Chord {
  std::string Key;  // a key name as the listener names keys ("space", "x", "f9")
  Modifiers Mods;
  bool operator==(const Chord&) const = default;
};

enum class BindingIssue {
  NoIssue,
  UnknownKey,         // the key name is not one the listener knows
  UnknownModifier,    // a "+"-part that is no modifier
  MissingModifiers,   // no Ctrl, Alt or Super: the chord would fire while typing
  Duplicate,          // the chord already runs an earlier action
};

struct Binding {
  std::string Name;     // hotkey name ("voice")
  std::string Setting;  // its setting ("HOTKEY_VOICE")
  std::string Value;    // the setting's text when set, else ""
  std::optional<Chord> Combo;  // none: no key (switched off, or skipped for an issue)
  bool Off = false;            // the user switched the key off ("off" or "none")
  BindingIssue Issue = BindingIssue::NoIssue;
  std::string Detail;  // the offending part, or for a duplicate the action that has the chord
};

struct Bindings {
  Modifiers Common;                 // the modifier set in force
  std::optional<Binding> Modifier;  // HOTKEY_MODIFIERS when it was set and rejected
  std::vector<Binding> Rows;        // the thirteen actions in catalogue order
  // Rows with an issue, HOTKEY_MODIFIERS first.
  std::vector<Binding> Problems() const;
  const Binding* Find(const std::string& name) const;
};

// The thirteen hotkey names with their default keys, in catalogue order.
const std::vector<std::pair<std::string, std::string>>& DefaultKeys();
Modifiers DefaultModifiers();

// Reads the settings through lookup (none or "" = not set). Never fails: a bad setting is
// recorded on its row, which then has no chord, and every other row keeps its own.
using Lookup = std::function<std::optional<std::string>(const std::string&)>;
Bindings ResolveBindings(const Lookup& lookup);
Bindings ResolveBindingsFromEnvironment();  // getenv

// The listener's key list for a chord: the key, then shift, ctrl, alt, cmd as held.
std::vector<std::string> ChordKeys(const Chord& chord);

// Labels as a person reads them on this platform: "Ctrl+Alt+Super+Shift" (Cmd on macOS),
// "Space", "X", "F9", "Ctrl+Alt+Super+Shift+X".
std::string ModifiersLabel(const Modifiers& mods);
std::string KeyLabel(const std::string& key);
std::string ChordLabel(const Chord& chord);
// What this platform calls the fourth modifier (Super here, Cmd on macOS).
const char* SuperKeyName();

// One line about a problem, for the service's console (Russian) and for the shell (English).
std::string DescribeIssueRu(const Binding& b);
std::string DescribeIssueEn(const Binding& b);

// Whether a chord can be had on this display: probed with a passive grab on the root window
// that is released at once. Taken means another program holds it.
enum class ChordState { Free, Taken, Unknown };
struct ChordProbe {
  ChordState State = ChordState::Unknown;
  std::string Why;  // for Unknown: why it could not be told
};
// One probe per chord, in order; all Unknown (with the reason) when there is no display.
std::vector<ChordProbe> ProbeChords(const std::vector<Chord>& chords);

}  // namespace keyboard
