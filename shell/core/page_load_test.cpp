#include <gtest/gtest.h>

#include "core/page_load.h"

namespace shellcore {
namespace {

TEST(PageLoad, TheWarmUpDocumentIsNeverReportedAsThePage) {
  PageLoad page;
  page.WarmUp();
  page.Started();
  EXPECT_FALSE(page.Failed(false, "refused"));
  EXPECT_FALSE(page.Finished());
  EXPECT_FALSE(page.ShouldRequestOnAnswer(false));
  page.Requested();
  page.Started();
  EXPECT_TRUE(page.Finished());
}

TEST(PageLoad, APageThatNeverArrivedIsRequestedOnceTheServiceAnswers) {
  PageLoad page;
  page.Requested();
  page.Started();
  auto failure = page.Failed(false, "Could not connect");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->line, "❌ Provisional navigation failed: Could not connect");
  EXPECT_EQ(failure->status, FailedToConnect("Could not connect"));
  EXPECT_FALSE(page.Finished());  // the failed load's end is not a success
  EXPECT_FALSE(page.ShouldRequestOnAnswer(true));  // something else is loading: leave it
  EXPECT_TRUE(page.ShouldRequestOnAnswer(false));
  page.Requested();
  EXPECT_FALSE(page.ShouldRequestOnAnswer(false));  // once per failure
}

TEST(PageLoad, APageThatArrivedAndThenFailedStaysAsItIs) {
  PageLoad page;
  page.Requested();
  page.Started();
  auto failure = page.Failed(true, "interrupted");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->line, "❌ Page load failed: interrupted");
  EXPECT_EQ(failure->status, FailedToLoadPage("interrupted"));
  EXPECT_FALSE(page.ShouldRequestOnAnswer(false));
  page.Started();  // the user's Reload
  EXPECT_TRUE(page.Finished());
}

}  // namespace
}  // namespace shellcore
