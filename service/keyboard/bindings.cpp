#include "keyboard/bindings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

namespace keyboard {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> splitPlus(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find('+', start);
    out.push_back(trim(s.substr(start, p == std::string::npos ? std::string::npos : p - start)));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

// A modifier's setting name to the listener's name; "" when the text is no modifier.
std::string modifierName(const std::string& t) {
  if (t == "ctrl" || t == "control") return "ctrl";
  if (t == "alt" || t == "option") return "alt";
  if (t == "shift") return "shift";
  if (t == "super" || t == "cmd" || t == "command" || t == "win" || t == "meta") return "cmd";
  return "";
}

void addModifier(Modifiers& m, const std::string& name) {
  if (name == "ctrl") m.Ctrl = true;
  else if (name == "alt") m.Alt = true;
  else if (name == "shift") m.Shift = true;
  else if (name == "cmd") m.Cmd = true;
}

// The listener's name for a key the user wrote, or "" when no key has that name. The names
// are those the listener gives (see keyboard.h), with a few spellings people use.
std::string keyName(const std::string& t) {
  // Through unsigned char: a byte of a UTF-8 name is negative as a plain char.
  auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
  if (t.size() == 1 && (std::isalpha(static_cast<unsigned char>(t[0])) || digit(t[0]))) return t;
  if (t.size() >= 2 && t[0] == 'f' && std::all_of(t.begin() + 1, t.end(), digit)) {
    int n = std::atoi(t.c_str() + 1);
    if (n >= 1 && n <= 24 && std::to_string(n) == t.substr(1)) return t;
    return "";
  }
  static const std::pair<const char*, const char*> kAliases[] = {
      {"return", "enter"}, {"escape", "esc"}, {"del", "delete"}, {"ins", "insert"},
      {"pageup", "prior"}, {"page_up", "prior"}, {"pagedown", "next"}, {"page_down", "next"},
  };
  for (const auto& [from, to] : kAliases) {
    if (t == from) return to;
  }
  static const std::set<std::string> kNames = {
      "space", "enter", "tab", "esc", "backspace", "delete", "insert", "home", "end", "prior",
      "next", "up", "down", "left", "right", "minus", "equal", "comma", "period", "slash",
      "semicolon", "apostrophe", "grave", "bracketleft", "bracketright", "backslash"};
  return kNames.count(t) ? t : "";
}

bool hasRealModifier(const Modifiers& m) { return m.Ctrl || m.Alt || m.Cmd; }

std::string settingFor(const std::string& name) {
  std::string s = "HOTKEY_";
  for (char c : name) s += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& DefaultKeys() {
  static const std::vector<std::pair<std::string, std::string>> keys = {
      {"voice", "space"}, {"screenshot_active", "s"}, {"screenshot_browser", "b"},
      {"sql", "q"},       {"algo", "m"},              {"design", "d"},
      {"voice_design", "f"}, {"review", "r"},         {"quiz", "u"},
      {"stop", "x"},      {"clear", "w"},             {"help", "h"},
      {"status", "i"},   {"listen", "l"},
  };
  return keys;
}

Modifiers DefaultModifiers() { return Modifiers{true, true, true, true}; }

std::vector<Binding> Bindings::Problems() const {
  std::vector<Binding> out;
  if (Modifier) out.push_back(*Modifier);
  for (const auto& row : Rows) {
    if (row.Issue != BindingIssue::NoIssue) out.push_back(row);
  }
  return out;
}

const Binding* Bindings::Find(const std::string& name) const {
  for (const auto& row : Rows) {
    if (row.Name == name) return &row;
  }
  return nullptr;
}

Bindings ResolveBindings(const Lookup& lookup) {
  auto setting = [&](const std::string& key) -> std::string {
    auto v = lookup(key);
    return v ? trim(*v) : std::string();
  };
  Bindings out;
  out.Common = DefaultModifiers();
  if (std::string text = setting("HOTKEY_MODIFIERS"); !text.empty()) {
    Binding b;
    b.Name = "modifiers";
    b.Setting = "HOTKEY_MODIFIERS";
    b.Value = text;
    Modifiers m;
    if (lower(text) != "none") {
      for (const auto& part : splitPlus(lower(text))) {
        std::string mod = modifierName(part);
        if (mod.empty()) {
          b.Issue = BindingIssue::UnknownModifier;
          b.Detail = part;
          break;
        }
        addModifier(m, mod);
      }
    }
    if (b.Issue == BindingIssue::NoIssue && !hasRealModifier(m)) b.Issue = BindingIssue::MissingModifiers;
    // A rejected set leaves the default in force: every action keeps a working chord.
    if (b.Issue == BindingIssue::NoIssue) out.Common = m;
    else out.Modifier = b;
  }

  for (const auto& [name, defaultKey] : DefaultKeys()) {
    Binding b;
    b.Name = name;
    b.Setting = settingFor(name);
    b.Value = setting(b.Setting);
    Chord chord{defaultKey, out.Common};
    std::string text = lower(b.Value);
    if (text == "off" || text == "none") {
      b.Off = true;
      out.Rows.push_back(b);
      continue;
    }
    if (!text.empty()) {
      std::vector<std::string> parts = splitPlus(text);
      std::string key = keyName(parts.back());
      if (key.empty()) {
        b.Issue = BindingIssue::UnknownKey;
        b.Detail = parts.back();
      }
      Modifiers own;
      for (size_t i = 0; i + 1 < parts.size() && b.Issue == BindingIssue::NoIssue; ++i) {
        std::string mod = modifierName(parts[i]);
        if (mod.empty()) {
          b.Issue = BindingIssue::UnknownModifier;
          b.Detail = parts[i];
        }
        addModifier(own, mod);
      }
      chord.Key = key;
      if (parts.size() > 1) chord.Mods = own;
      if (b.Issue == BindingIssue::NoIssue && !hasRealModifier(chord.Mods)) b.Issue = BindingIssue::MissingModifiers;
    }
    if (b.Issue == BindingIssue::NoIssue) {
      for (const auto& earlier : out.Rows) {
        if (earlier.Combo && *earlier.Combo == chord) {
          b.Issue = BindingIssue::Duplicate;
          b.Detail = earlier.Name;
          break;
        }
      }
    }
    if (b.Issue == BindingIssue::NoIssue) b.Combo = chord;
    out.Rows.push_back(b);
  }
  return out;
}

Bindings ResolveBindingsFromEnvironment() {
  return ResolveBindings([](const std::string& key) -> std::optional<std::string> {
    const char* v = std::getenv(key.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

std::vector<std::string> ChordKeys(const Chord& chord) {
  std::vector<std::string> keys = {chord.Key};
  if (chord.Mods.Shift) keys.push_back("shift");
  if (chord.Mods.Ctrl) keys.push_back("ctrl");
  if (chord.Mods.Alt) keys.push_back("alt");
  if (chord.Mods.Cmd) keys.push_back("cmd");
  return keys;
}

std::string ModifiersLabel(const Modifiers& m) {
  std::string out;
  auto add = [&](const char* s) {
    if (!out.empty()) out += '+';
    out += s;
  };
  if (m.Ctrl) add("Ctrl");
  if (m.Alt) add("Alt");
  if (m.Cmd) add(SuperKeyName());
  if (m.Shift) add("Shift");
  return out;
}

std::string KeyLabel(const std::string& key) {
  static const std::pair<const char*, const char*> kLabels[] = {
      {"space", "Space"}, {"enter", "Enter"}, {"tab", "Tab"}, {"esc", "Esc"},
      {"backspace", "Backspace"}, {"delete", "Delete"}, {"insert", "Insert"}, {"home", "Home"},
      {"end", "End"}, {"prior", "PageUp"}, {"next", "PageDown"}, {"up", "Up"}, {"down", "Down"},
      {"left", "Left"}, {"right", "Right"}, {"minus", "-"}, {"equal", "="}, {"comma", ","},
      {"period", "."}, {"slash", "/"}, {"semicolon", ";"}, {"apostrophe", "'"}, {"grave", "`"},
      {"bracketleft", "["}, {"bracketright", "]"}, {"backslash", "\\"},
  };
  for (const auto& [name, label] : kLabels) {
    if (key == name) return label;
  }
  std::string out = key;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string ChordLabel(const Chord& chord) {
  std::string mods = ModifiersLabel(chord.Mods);
  return mods.empty() ? KeyLabel(chord.Key) : mods + "+" + KeyLabel(chord.Key);
}

std::string DescribeIssueRu(const Binding& b) {
  std::string head = "⚠️  " + b.Setting + "=" + b.Value + ": ";
  bool modifiers = b.Setting == "HOTKEY_MODIFIERS";
  std::string tail = modifiers ? "; действует " + ModifiersLabel(DefaultModifiers())
                               : "; клавиша действия " + b.Name + " пропущена";
  switch (b.Issue) {
    case BindingIssue::UnknownKey:
      return head + "неизвестная клавиша «" + b.Detail + "»" + tail;
    case BindingIssue::UnknownModifier:
      return head + "неизвестный модификатор «" + b.Detail + "» (ctrl, alt, shift, super)" + tail;
    case BindingIssue::MissingModifiers:
      return head + "нет модификатора (нужен хотя бы один из ctrl, alt, super)" + tail;
    case BindingIssue::Duplicate:
      return head + "это сочетание уже у действия " + b.Detail + tail;
    case BindingIssue::NoIssue: break;
  }
  return head + "в порядке";
}

std::string DescribeIssueEn(const Binding& b) {
  std::string head = "⚠️ " + b.Setting + "=" + b.Value + ": ";
  bool modifiers = b.Setting == "HOTKEY_MODIFIERS";
  std::string tail = modifiers ? "; using " + ModifiersLabel(DefaultModifiers())
                               : "; no key for " + b.Name;
  switch (b.Issue) {
    case BindingIssue::UnknownKey:
      return head + "unknown key \"" + b.Detail + "\"" + tail;
    case BindingIssue::UnknownModifier:
      return head + "unknown modifier \"" + b.Detail + "\" (ctrl, alt, shift, super)" + tail;
    case BindingIssue::MissingModifiers:
      return head + "no modifier (needs at least one of ctrl, alt, super)" + tail;
    case BindingIssue::Duplicate:
      return head + "this chord already runs " + b.Detail + tail;
    case BindingIssue::NoIssue: break;
  }
  return head + "ok";
}

}  // namespace keyboard
