#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// Hiding the web browser in front and bringing the browsers back, for the page's
// "hide_window" / "show_window" commands. One implementation per platform.
namespace window {

// When the application in front is a browser, hides all of its windows; otherwise does
// nothing and reports no error. Fails only when the platform cannot be asked at all.
base::Error HideBrowserWindow();

// Shows and raises every running browser in a fixed order (Google Chrome, Chrome, Chromium,
// Safari, Firefox, Microsoft Edge, Edge), so the last one running ends in front. A browser
// that cannot be shown is skipped; only an unreachable platform fails.
base::Error ShowBrowserWindow();

// The position in the show order of a browser known by its application class (case does not
// matter), or -1 when the class is no browser's. Classes of a browser's channels and builds
// ("google-chrome-beta", "firefox-esr") count as that browser.
int BrowserRank(std::string_view applicationClass);

}  // namespace window
