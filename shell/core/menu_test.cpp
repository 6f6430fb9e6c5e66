#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/menu.h"

namespace shellcore {
namespace {

TEST(Menu, NoTwoItemsShareAKeyAndEveryItemCanBeCarriedOut) {
  std::set<std::string> keys;
  for (const Menu& menu : MainMenu()) {
    EXPECT_FALSE(menu.title.empty());
    for (const MenuItem& item : menu.items) {
      bool separator = item.action == MenuAction::Separator;
      EXPECT_EQ(item.label.empty(), separator) << menu.title;
      bool needsArgument = item.action == MenuAction::Hotkey || item.action == MenuAction::PageScript;
      EXPECT_EQ(!item.argument.empty(), needsArgument) << item.label;
      std::vector<std::string> all = item.alternateKeys;
      if (!item.key.empty()) all.push_back(item.key);
      for (const auto& key : all) EXPECT_TRUE(keys.insert(key).second) << item.label << " takes " << key << " again";
    }
  }
  // The window options' shortcuts: Ctrl+H belongs to the screenshot option, not to hiding.
  EXPECT_TRUE(keys.count("t") && keys.count("h") && keys.count("q"));
}

TEST(Menu, OnlyTheTwoOptionsCarryCheckMarks) {
  WindowOptions options{.alwaysOnTop = true, .hideInScreenshots = false};
  int checks = 0;
  for (const Menu& menu : MainMenu()) {
    for (const MenuItem& item : menu.items) {
      if (auto on = CheckState(item.action, options)) {
        ++checks;
        EXPECT_EQ(*on, item.action == MenuAction::ToggleAlwaysOnTop) << item.label;
      }
    }
  }
  EXPECT_EQ(checks, 2);
}

}  // namespace
}  // namespace shellcore
