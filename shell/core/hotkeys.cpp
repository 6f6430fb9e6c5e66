#include "core/hotkeys.h"

#include <algorithm>
#include <cctype>

namespace shellcore {

const std::map<uint16_t, std::string>& HotkeyTable() {
  static const std::map<uint16_t, std::string> table = {
      {49, "voice"},  {1, "screenshot_active"}, {11, "screenshot_browser"}, {12, "sql"},
      {46, "algo"},   {2, "design"},            {3, "voice_design"},        {15, "review"},
      {32, "quiz"},   {6, "stop"},              {13, "clear"},              {4, "help"},
      {34, "status"},
  };
  return table;
}

namespace {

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

}  // namespace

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
  if (IsModifierKey(k.key) || !(k.ctrl || k.alt || k.super)) return out;
  std::optional<uint16_t> code = KeyCodeForName(k.key);
  std::string codeText = code ? std::to_string(*code) : k.key;
  auto& lines = out.lines;
  lines.push_back(std::string(insideApp ? "🏠 Local event (inside app): keyCode="
                                        : "🌍 Global event (outside app): keyCode=") +
                  codeText);
  lines.push_back("🔔 Key event detected: keyCode=" + codeText +
                  ", modifiers=" + std::to_string(ModifierFlags(k)) + ", characters=" + k.key);
  lines.push_back(std::string("   Modifiers: Shift=") + boolText(k.shift) +
                  ", Ctrl=" + boolText(k.ctrl) + ", Option=" + boolText(k.alt) +
                  ", Cmd=" + boolText(k.super));
  if (!k.shift) lines.push_back("   ⚠️ Missing: Shift");
  if (!k.ctrl) lines.push_back("   ⚠️ Missing: Ctrl");
  if (!k.alt) lines.push_back("   ⚠️ Missing: Option");
  if (!k.super) lines.push_back("   ⚠️ Missing: Cmd");
  if (!(k.shift && k.ctrl && k.alt && k.super)) {
    lines.push_back("   ❌ Not all modifiers pressed - ignoring");
    return out;
  }
  lines.push_back("   ✅ All modifiers present!");
  auto hit = code ? HotkeyTable().find(*code) : HotkeyTable().end();
  if (hit == HotkeyTable().end()) {
    lines.push_back("⚠️ Unknown keyCode: " + codeText + " with all modifiers");
    lines.push_back("   Available keyCodes: " + codeList());
    return out;
  }
  lines.push_back("🔥 Hotkey detected: " + hit->second + " (keyCode: " + codeText + ")");
  out.hotkey = hit->second;
  return out;
}

std::vector<std::string> SetupLines(const std::string& hookError) {
  std::vector<std::string> lines = {"⌨️ Setting up global hotkeys..."};
  if (hookError.empty()) {
    lines.push_back("✅ Accessibility permissions granted");
  } else {
    lines.push_back("⚠️ WARNING: the system-wide keyboard listener is not available: " + hookError);
    lines.push_back("⚠️ Global hotkeys will NOT work in this session");
    lines.push_back("⚠️ They need an X11 session (XInput2 or the RECORD extension)");
  }
  lines.push_back("🔧 Registering global event monitor...");
  lines.push_back(hookError.empty() ? "✅ Global event monitor registered successfully"
                                    : "❌ Failed to register global event monitor!");
  lines.push_back(
      "✅ Global and local hotkeys registered (Shift + Ctrl + Alt + Super + key); the one hook sees "
      "keys in this window and in other applications");
  lines.push_back("📋 Registered keyCodes: " + codeList());
  lines.push_back("📋 Hotkey mappings:");
  for (const auto& [code, name] : HotkeyTable()) {
    lines.push_back("   " + std::to_string(code) + " -> " + name);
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
