#pragma once

#include <string_view>

#include "base/error.h"

namespace screenshot {

// Which part of the desktop a screenshot question sends (SCREENSHOT_AREA):
//   Desktop  every monitor, one image (the default)
//   Monitor  the monitor that holds the active window
//   Window   the active window alone
// With the app's own window active, "active" means the window that was active before it.
enum class CaptureArea { Desktop, Monitor, Window };

// An empty text is the default; anything but the three names is an error that names them.
base::Result<CaptureArea> ParseCaptureArea(std::string_view text);

// Readies what the capture keeps between questions for the app's own window (see the
// platform file); a no-op where there is nothing to prepare. Never fails: a capture later
// reports whatever is wrong.
void PrepareCapture();

}  // namespace screenshot
