#include "screenshot/capture_area.h"

#include <gtest/gtest.h>

namespace screenshot {
namespace {

TEST(CaptureArea, NamesAndTheDefault) {
  struct Case {
    const char* text;
    CaptureArea want;
  } cases[] = {
      {"", CaptureArea::Desktop},
      {"desktop", CaptureArea::Desktop},
      {"monitor", CaptureArea::Monitor},
      {"window", CaptureArea::Window},
  };
  for (const auto& c : cases) {
    auto got = ParseCaptureArea(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(got.value(), c.want) << c.text;
  }
}

TEST(CaptureArea, AnythingElseNamesTheChoices) {
  for (const char* bad : {"Desktop", "screen", " monitor", "window ", "all"}) {
    auto got = ParseCaptureArea(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().message(),
              std::string("SCREENSHOT_AREA \"") + bad + "\" is not one of desktop, monitor, window");
  }
}

}  // namespace
}  // namespace screenshot
