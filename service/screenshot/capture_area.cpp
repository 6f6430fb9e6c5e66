#include "screenshot/capture_area.h"

#include <string>

#include "base/text.h"

namespace screenshot {

base::Result<CaptureArea> ParseCaptureArea(std::string_view text) {
  if (text.empty() || text == "desktop") return CaptureArea::Desktop;
  if (text == "monitor") return CaptureArea::Monitor;
  if (text == "window") return CaptureArea::Window;
  return base::Error::New(base::Sprintf(
      "SCREENSHOT_AREA \"%s\" is not one of desktop, monitor, window", std::string(text).c_str()));
}

}  // namespace screenshot
