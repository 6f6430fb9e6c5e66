#include "config/state.h"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(StateTest, FreshStateHasEmptyTabOneAndCreatesTabsOnlyOnWrite) {
  State s;
  EXPECT_EQ(s.GetCurrentTabId(), 1);
  EXPECT_TRUE(s.GetHistoryForTab(1).empty());
  EXPECT_TRUE(s.GetHistoryForTab(7).empty());
  EXPECT_EQ(s.GetDialogCountAndSizeForTab(7), (std::pair<int64_t, int64_t>(0, 0)));
  EXPECT_FALSE(s.IsRecording());
  EXPECT_FALSE(s.IsGenerating());
  EXPECT_TRUE(s.HotkeysEnabled);
  EXPECT_FALSE(s.TextInputActive);
}

TEST(StateTest, ContextSizeCountsUtf8Bytes) {
  State s;
  s.AddToHistoryForTab(7, "abc", "de");
  EXPECT_EQ(s.GetContextSizeForTab(7), 5);
  s.AddToHistoryForTab(7, "привет", "ok");  // six Cyrillic letters: 12 bytes
  EXPECT_EQ(s.GetContextSizeForTab(7), 19);
  EXPECT_EQ(s.GetHistoryForTab(7).size(), 2u);
  EXPECT_EQ(s.GetContextSizeForTab(1), 0);
}

TEST(StateTest, HistoryIsHandedOutAsACopy) {
  State s;
  s.AddToHistoryForTab(2, "q", "a");
  auto copy = s.GetHistoryForTab(2);
  copy[0].User = "changed";
  copy.clear();
  ASSERT_EQ(s.GetHistoryForTab(2).size(), 1u);
  EXPECT_EQ(s.GetHistoryForTab(2)[0].User, "q");
}

TEST(StateTest, StopEventHoldsOneSignal) {
  State s;
  s.StopGeneration();
  s.StopGeneration();
  EXPECT_TRUE(s.StopEvent.TryTake());
  EXPECT_FALSE(s.StopEvent.TryTake());
  s.StopGeneration();
  s.ResetStopEvent();
  EXPECT_FALSE(s.StopEvent.pending());
  s.ResetStopEvent();
}

TEST(StateTest, AnyTabIdIsAccepted) {
  State s;
  for (int64_t tab : {0, -3, 42}) {
    s.SetCurrentTabId(tab);
    EXPECT_EQ(s.GetCurrentTabId(), tab);
  }
}

}  // namespace
}  // namespace config
