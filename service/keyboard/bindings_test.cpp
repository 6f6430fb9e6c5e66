#include "keyboard/bindings.h"

#include <gtest/gtest.h>

#include <map>

namespace keyboard {
namespace {

Bindings resolve(const std::map<std::string, std::string>& settings) {
  return ResolveBindings([&](const std::string& key) -> std::optional<std::string> {
    auto it = settings.find(key);
    if (it == settings.end()) return std::nullopt;
    return it->second;
  });
}

std::string label(const Bindings& b, const std::string& name) {
  const Binding* row = b.Find(name);
  if (!row) return "?";
  return row->Combo ? ChordLabel(*row->Combo) : "-";
}

TEST(Bindings, DefaultsAreTheCatalogueKeysUnderAllFourModifiers) {
  Bindings b = resolve({});
  ASSERT_EQ(b.Rows.size(), 14u);
  EXPECT_TRUE(b.Problems().empty());
  EXPECT_EQ(label(b, "voice"), "Ctrl+Alt+Super+Shift+Space");
  EXPECT_EQ(label(b, "stop"), "Ctrl+Alt+Super+Shift+X");
  EXPECT_EQ(b.Find("quiz")->Setting, "HOTKEY_QUIZ");
  EXPECT_EQ(b.Find("screenshot_active")->Setting, "HOTKEY_SCREENSHOT_ACTIVE");
  EXPECT_EQ(ChordKeys(*b.Find("voice")->Combo),
            (std::vector<std::string>{"space", "shift", "ctrl", "alt", "cmd"}));
}

TEST(Bindings, EachSettingIsCheckedOnItsOwn) {
  struct Case {
    std::map<std::string, std::string> settings;
    std::string name;      // the row looked at
    std::string expected;  // its chord label, or "-" for none
    BindingIssue issue;
    std::string detail;
  };
  const Case cases[] = {
      {{{"HOTKEY_MODIFIERS", "ctrl+alt+shift"}}, "sql", "Ctrl+Alt+Shift+Q", BindingIssue::NoIssue, ""},
      {{{"HOTKEY_MODIFIERS", " Control + Option "}, {"HOTKEY_VOICE", "F9"}}, "voice", "Ctrl+Alt+F9", BindingIssue::NoIssue, ""},
      {{{"HOTKEY_STOP", "ctrl+alt+z"}}, "stop", "Ctrl+Alt+Z", BindingIssue::NoIssue, ""},
      {{{"HOTKEY_STOP", "super+esc"}}, "stop", "Super+Esc", BindingIssue::NoIssue, ""},
      {{{"HOTKEY_HELP", "pageup"}}, "help", "Ctrl+Alt+Super+Shift+PageUp", BindingIssue::NoIssue, ""},
      {{{"HOTKEY_VOICE", "f99"}}, "voice", "-", BindingIssue::UnknownKey, "f99"},
      {{{"HOTKEY_VOICE", "ctrl+"}}, "voice", "-", BindingIssue::UnknownKey, ""},
      {{{"HOTKEY_VOICE", "ctrl+alt"}}, "voice", "-", BindingIssue::UnknownKey, "alt"},
      {{{"HOTKEY_VOICE", "hyper+f9"}}, "voice", "-", BindingIssue::UnknownModifier, "hyper"},
      {{{"HOTKEY_VOICE", "shift+f9"}}, "voice", "-", BindingIssue::MissingModifiers, ""},
      {{{"HOTKEY_SQL", "s"}}, "sql", "-", BindingIssue::Duplicate, "screenshot_active"},
      {{{"HOTKEY_SQL", "s"}}, "screenshot_active", "Ctrl+Alt+Super+Shift+S", BindingIssue::NoIssue, ""},
      {{{"HOTKEY_QUIZ", "off"}}, "quiz", "-", BindingIssue::NoIssue, ""},
      {{{"HOTKEY_MODIFIERS", "shift"}}, "sql", "Ctrl+Alt+Super+Shift+Q", BindingIssue::NoIssue, ""},
      {{{"HOTKEY_MODIFIERS", "ctrl+caps"}}, "sql", "Ctrl+Alt+Super+Shift+Q", BindingIssue::NoIssue, ""},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& [k, v] : c.settings) what += k + "=" + v + " ";
    Bindings b = resolve(c.settings);
    const Binding* row = b.Find(c.name);
    ASSERT_NE(row, nullptr) << what;
    EXPECT_EQ(label(b, c.name), c.expected) << what;
    EXPECT_EQ(row->Issue, c.issue) << what;
    EXPECT_EQ(row->Detail, c.detail) << what;
  }
}

TEST(Bindings, ABadSettingIsReportedByNameAndTheOthersKeepTheirKeys) {
  Bindings b = resolve({{"HOTKEY_MODIFIERS", "ctrl+caps"}, {"HOTKEY_VOICE", "f99"}, {"HOTKEY_ALGO", "f8"}});
  auto problems = b.Problems();
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].Setting, "HOTKEY_MODIFIERS");
  EXPECT_EQ(DescribeIssueRu(problems[0]),
            "⚠️  HOTKEY_MODIFIERS=ctrl+caps: неизвестный модификатор «caps» (ctrl, alt, shift, super); "
            "действует Ctrl+Alt+Super+Shift");
  EXPECT_EQ(DescribeIssueEn(problems[1]), "⚠️ HOTKEY_VOICE=f99: unknown key \"f99\"; no key for voice");
  EXPECT_EQ(label(b, "algo"), "Ctrl+Alt+Super+Shift+F8");
  int bound = 0;
  for (const auto& row : b.Rows) bound += row.Combo ? 1 : 0;
  EXPECT_EQ(bound, 13);
}

}  // namespace
}  // namespace keyboard
