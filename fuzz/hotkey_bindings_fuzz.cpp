// The HOTKEY_* settings as a user writes them (.env, the environment, the desktop app's
// settings): HOTKEY_MODIFIERS and one value per action, resolved into the chords in force.
// Besides memory errors it checks what the listener and the pages rely on: one row per action
// in catalogue order, a chord only on a row without an issue, no chord twice, every chord with a
// real modifier (Ctrl, Alt or Super) and a key the listener names, and a line for every problem.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "keyboard/bindings.h"

namespace {

using keyboard::BindingIssue;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lines in order: HOTKEY_MODIFIERS, then HOTKEY_VOICE, HOTKEY_SCREENSHOT_ACTIVE, ... in
  // catalogue order. A line of a single "-" leaves its setting unset; a missing line too.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> settings;
  // Sized from the catalogue, which grows with the actions.
  const auto& defaults = keyboard::DefaultKeys();
  std::vector<std::string> keys(defaults.size() + 1);
  keys[0] = "HOTKEY_MODIFIERS";
  for (size_t i = 0; i < defaults.size(); ++i) {
    std::string s = "HOTKEY_";
    for (char c : defaults[i].first) s += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    keys[i + 1] = s;
  }
  for (size_t i = 0; i < keys.size() && !text.empty(); ++i) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line != "-") settings[keys[i]] = std::string(line);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  auto lookup = [&](const std::string& key) -> std::optional<std::string> {
    auto it = settings.find(key);
    if (it == settings.end()) return std::nullopt;
    return it->second;
  };

  keyboard::Bindings b = keyboard::ResolveBindings(lookup);
  if (b.Rows.size() != defaults.size()) std::abort();
  if (!(b.Common.Ctrl || b.Common.Alt || b.Common.Cmd)) std::abort();
  if (b.Modifier && b.Modifier->Issue == BindingIssue::NoIssue) std::abort();
  std::set<std::string> chords;
  size_t problems = b.Modifier ? 1 : 0;
  for (size_t i = 0; i < b.Rows.size(); ++i) {
    const keyboard::Binding& row = b.Rows[i];
    if (row.Name != defaults[i].first || b.Find(row.Name) != &row) std::abort();
    if (row.Issue != BindingIssue::NoIssue) {
      ++problems;
      if (row.Combo || row.Off) std::abort();
      if (keyboard::DescribeIssueRu(row).empty() || keyboard::DescribeIssueEn(row).empty()) std::abort();
      continue;
    }
    if (row.Off) {
      if (row.Combo) std::abort();
      continue;
    }
    if (!row.Combo) std::abort();
    const keyboard::Chord& c = *row.Combo;
    if (!(c.Mods.Ctrl || c.Mods.Alt || c.Mods.Cmd) || c.Key.empty()) std::abort();
    // Only names the listener gives: lower case letters, digits and words, never a "+".
    for (char ch : c.Key) {
      if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) std::abort();
    }
    if (!chords.insert(keyboard::ChordLabel(c)).second) std::abort();
    std::vector<std::string> held = keyboard::ChordKeys(c);
    if (held.empty() || held[0] != c.Key) std::abort();
  }
  if (b.Problems().size() != problems) std::abort();
  return 0;
}
