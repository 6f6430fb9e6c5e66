#include "core/hotkeys.h"

#include <algorithm>
#include <cctype>

namespace shellcore {

namespace {

keyboard::Bindings& bindings() {
  static keyboard::Bindings b = keyboard::ResolveBindings([](const std::string&) { return std::nullopt; });
  return b;
}

std::map<uint16_t, std::string>& table() {
  static std::map<uint16_t, std::string> t;
  return t;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

const std::map<std::string, uint16_t>& positionCodes() {
  static const std::map<std::string, uint16_t> codes = {
      {"a", 0},          {"s", 1},          {"d", 2},           {"f", 3},
      {"h", 4},          {"g", 5},          {"z", 6},           {"x", 7},
      {"c", 8},          {"v", 9},          {"b", 11},          {"q", 12},
      {"w", 13},         {"e", 14},         {"r", 15},          {"y", 16},
      {"t", 17},         {"1", 18},         {"2", 19},          {"3", 20},
      {"4", 21},         {"6", 22},         {"5", 23},          {"equal", 24},
      {"9", 25},         {"7", 26},         {"minus", 27},      {"8", 28},
      {"0", 29},         {"bracketright", 30}, {"o", 31},       {"u", 32},
      {"bracketleft", 33}, {"i", 34},       {"p", 35},          {"return", 36},
      {"l", 37},         {"j", 38},         {"apostrophe", 39}, {"k", 40},
      {"semicolon", 41}, {"backslash", 42}, {"comma", 43},      {"slash", 44},
      {"n", 45},         {"m", 46},         {"period", 47},     {"tab", 48},
      {"space", 49},     {"grave", 50},     {"backspace", 51},  {"escape", 53},
      {"enter", 36},     {"esc", 53},
      {"f5", 96},        {"f6", 97},        {"f7", 98},         {"f3", 99},
      {"f8", 100},       {"f9", 101},       {"f11", 103},       {"f10", 109},
      {"f12", 111},      {"home", 115},     {"prior", 116},     {"delete", 117},
      {"f4", 118},       {"end", 119},      {"f2", 120},        {"next", 121},
      {"f1", 122},       {"left", 123},     {"right", 124},     {"down", 125},
      {"up", 126},
  };
  return codes;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

void rebuildTable();

std::string codeList() {
  std::string out = "[";
  bool first = true;
  for (const auto& [code, name] : HotkeyTable()) {
    if (!first) out += ", ";
    out += std::to_string(code);
    first = false;
  }
  return out + "]";
}

void rebuildTable() {
  table().clear();
  for (const auto& row : bindings().Rows) {
    if (!row.Combo) continue;
    if (auto code = KeyCodeForName(row.Combo->Key)) table()[*code] = row.Name;
  }
}

keyboard::Modifiers held(const KeyDown& k) { return keyboard::Modifiers{k.shift, k.ctrl, k.alt, k.super}; }

}  // namespace

void UseBindings(const keyboard::Bindings& b) {
  bindings() = b;
  rebuildTable();
}

const std::map<uint16_t, std::string>& HotkeyTable() {
  static bool built = (rebuildTable(), true);
  (void)built;
  return table();
}

std::optional<uint16_t> KeyCodeForName(std::string_view keyName) {
  auto it = positionCodes().find(lower(keyName));
  if (it == positionCodes().end()) return std::nullopt;
  return it->second;
}

bool IsModifierKey(std::string_view keyName) {
  static const char* const kModifierPrefixes[] = {"shift_", "control_", "alt_", "meta_",
                                                  "super_", "hyper_", "iso_level", "caps_lock",
                                                  "num_lock", "shift_lock", "mode_switch"};
  std::string k = lower(keyName);
  if (k == "shift" || k == "ctrl" || k == "alt" || k == "cmd" || k == "super") return true;
  for (const char* p : kModifierPrefixes) {
    if (k.rfind(p, 0) == 0) return true;
  }
  return false;
}

uint32_t ModifierFlags(const KeyDown& k) {
  return (k.shift ? 0x20000u : 0) | (k.ctrl ? 0x40000u : 0) | (k.alt ? 0x80000u : 0) |
         (k.super ? 0x100000u : 0);
}

KeyOutcome HandleKeyDown(const KeyDown& k, bool insideApp) {
  KeyOutcome out;
  if (k.repeat || IsModifierKey(k.key) || !(k.ctrl || k.alt || k.super)) return out;
  HotkeyTable();  // the defaults, when nobody set bindings
  std::optional<uint16_t> code = KeyCodeForName(k.key);
  std::string codeText = code ? std::to_string(*code) : k.key;
  std::string name = lower(k.key);
  if (name == "return") name = "enter";
  if (name == "escape") name = "esc";
  // The modifiers this key wants: its own chord's when it has one, else the common set.
  keyboard::Modifiers wanted = bindings().Common;
  for (const auto& row : bindings().Rows) {
    if (row.Combo && row.Combo->Key == name) {
      wanted = row.Combo->Mods;
      if (row.Combo->Mods == held(k)) break;
    }
  }
  auto& lines = out.lines;
  lines.push_back(std::string(insideApp ? "🏠 Local event (inside app): keyCode="
                                        : "🌍 Global event (outside app): keyCode=") +
                  codeText);
  lines.push_back("🔔 Key event detected: keyCode=" + codeText +
                  ", modifiers=" + std::to_string(ModifierFlags(k)) + ", characters=" + k.key);
  lines.push_back(std::string("   Modifiers: Shift=") + boolText(k.shift) +
                  ", Ctrl=" + boolText(k.ctrl) + ", Option=" + boolText(k.alt) +
                  ", Cmd=" + boolText(k.super));
  if (wanted.Shift && !k.shift) lines.push_back("   ⚠️ Missing: Shift");
  if (wanted.Ctrl && !k.ctrl) lines.push_back("   ⚠️ Missing: Ctrl");
  if (wanted.Alt && !k.alt) lines.push_back("   ⚠️ Missing: Option");
  if (wanted.Cmd && !k.super) lines.push_back("   ⚠️ Missing: Cmd");
  if (!(wanted == held(k))) {
    lines.push_back("   ❌ Not all modifiers pressed - ignoring");
    return out;
  }
  lines.push_back("   ✅ All modifiers present!");
  const keyboard::Binding* hit = nullptr;
  for (const auto& row : bindings().Rows) {
    if (row.Combo && row.Combo->Key == name && row.Combo->Mods == held(k)) hit = &row;
  }
  if (!hit) {
    lines.push_back("⚠️ Unknown keyCode: " + codeText + " with all modifiers");
    lines.push_back("   Available keyCodes: " + codeList());
    return out;
  }
  lines.push_back("🔥 Hotkey detected: " + hit->Name + " (keyCode: " + codeText + ")");
  out.hotkey = hit->Name;
  return out;
}

std::vector<std::string> SessionNotice(const std::string& kind, const std::string& evidence) {
  if (kind == "xwayland")
    return {"⚠️ XWayland session (" + evidence +
                "): global hotkeys reach this app only while an X11 window has the focus",
            "⚠️ To use them anywhere, bind keys in your desktop's keyboard settings to the command "
            "quorvel-server --trigger NAME (see README)"};
  if (kind == "wayland")
    return {"⚠️ Wayland session without X11: this app cannot see global keys",
            "⚠️ Bind keys in your desktop's keyboard settings to the command quorvel-server --trigger NAME "
            "(see README)"};
  return {};
}

std::string SessionStatusNotice(const std::string& kind) {
  if (kind == "xwayland")
    return "⚠️ XWayland: hotkeys only while an X11 window has the focus; bind keys to quorvel-server --trigger";
  if (kind == "wayland") return "⚠️ Wayland: no global hotkeys; bind keys to quorvel-server --trigger";
  return "";
}

std::vector<std::string> SetupLines(const std::string& hookError, const std::vector<std::string>& sessionNotice) {
  HotkeyTable();
  std::vector<std::string> lines = {"⌨️ Setting up global hotkeys..."};
  bool honest = !sessionNotice.empty();
  if (!hookError.empty()) {
    lines.push_back("⚠️ WARNING: the system-wide keyboard listener is not available: " + hookError);
    lines.push_back("⚠️ Global hotkeys will NOT work in this session");
    lines.push_back("⚠️ They need an X11 session (XInput2 or the RECORD extension)");
  } else if (!honest) {
    lines.push_back("✅ Accessibility permissions granted");
  }
  for (const auto& line : sessionNotice) lines.push_back(line);
  for (const auto& problem : bindings().Problems()) lines.push_back(keyboard::DescribeIssueEn(problem));
  std::string mods = keyboard::ModifiersLabel(bindings().Common);
  for (size_t p = 0; (p = mods.find('+', p)) != std::string::npos; p += 3) mods.replace(p, 1, " + ");
  lines.push_back("🔧 Registering global event monitor...");
  if (!hookError.empty()) {
    lines.push_back("❌ Failed to register global event monitor!");
  } else if (honest) {
    lines.push_back("⚠️ Global event monitor listening, but it sees keys only inside X11 windows");
  } else {
    lines.push_back("✅ Global event monitor registered successfully");
  }
  if (!honest && hookError.empty()) {
    lines.push_back("✅ Global and local hotkeys registered (" + mods +
                    " + key); the one hook sees keys in this window and in other applications");
  } else {
    lines.push_back("📋 Hotkeys (" + mods + " + key)");
  }
  lines.push_back("📋 Registered keyCodes: " + codeList());
  lines.push_back("📋 Hotkey mappings:");
  for (const auto& [code, name] : HotkeyTable()) {
    const keyboard::Binding* row = bindings().Find(name);
    std::string chord = row && row->Combo && !(row->Combo->Mods == bindings().Common)
                            ? " (" + keyboard::ChordLabel(*row->Combo) + ")"
                            : "";
    lines.push_back("   " + std::to_string(code) + " -> " + name + chord);
  }
  for (const auto& row : bindings().Rows) {
    if (row.Combo && !KeyCodeForName(row.Combo->Key))
      lines.push_back("   " + keyboard::ChordLabel(*row.Combo) + " -> " + row.Name);
  }
  return lines;
}

std::string HotkeyScript(const std::string& name) {
  return "(function() {\n"
         "  if (window.ws && window.ws.readyState === WebSocket.OPEN) {\n"
         "    window.ws.send(JSON.stringify({type: 'trigger_hotkey', hotkey: '" +
         name +
         "'}));\n"
         "    console.log('✅ Hotkey sent: " +
         name +
         "');\n"
         "  } else {\n"
         "    console.error('❌ WebSocket not connected');\n"
         "  }\n"
         "})();";
}

}  // namespace shellcore
