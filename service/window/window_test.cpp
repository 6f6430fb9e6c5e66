#include "window/window.h"

#include <gtest/gtest.h>

namespace window {
namespace {

TEST(BrowserRank, KnowsTheBrowsersByTheirApplicationClass) {
  struct Case {
    const char* cls;
    int rank;
  } cases[] = {
      {"Google-chrome", 0},   {"google-chrome-beta", 0}, {"Google Chrome", 0},
      {"Chrome", 1},          {"Chromium", 2},           {"chromium-browser", 2},
      {"Safari", 3},          {"firefox", 4},            {"Firefox", 4},
      {"firefox-esr", 4},     {"Microsoft-edge", 5},     {"microsoft-edge-dev", 5},
      {"Microsoft Edge", 5},  {"Edge", 6},               {"XTerm", -1},
      {"", -1},               {"Navigator", -1},         {"chromeless", -1},
      {"Hedge", -1},          {"firefoxy", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(BrowserRank(c.cls), c.rank) << c.cls;
}

}  // namespace
}  // namespace window
