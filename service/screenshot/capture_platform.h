#pragma once
// The capture paths of a Linux desktop. CaptureFullScreen (capture_linux.cpp) picks one per
// capture from the kind of session and checks what it brings back; each path lives in its own
// platform file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "screenshot/image.h"

namespace screenshot {

// The root window of $DISPLAY's screen (capture_x11.cpp).
base::Result<RGBAImage> CaptureX11Root();

// org.freedesktop.portal.Screenshot on the session bus (capture_portal.cpp).
struct PortalOptions {
  // Give up (and close the request, so a dialog goes away) when no answer came in this time.
  std::chrono::milliseconds wait{60000};
  // Called once, on the capturing thread, when the portal has not answered for this long: a
  // desktop that asks the user first (GNOME's one-time dialog) is waiting for a click. It is
  // told how long the user has, counted from the call: `wait`, or the portal's own shorter
  // limit for its dialog when the portal is known to ask.
  std::chrono::milliseconds hintAfter{3000};
  std::function<void(std::chrono::milliseconds)> onWaiting;
};

struct PortalShot {
  RGBAImage image;
  std::string file;  // where the portal had put the picture (removed by now)
};

base::Result<PortalShot> CapturePortal(const PortalOptions& options);


// What the desktop means by the portal's answers 1 and 2, for the user.
struct AnswerContext {
  // The permission store holds a remembered "no" for screenshots by programs outside a sandbox.
  bool deniedRemembered = false;
  // Where a desktop that saves its screenshots first (KDE Plasma) puts them, and whether it
  // exists; empty when not known.
  std::string picturesDir;
  bool picturesMissing = false;
};
std::string DescribePortalAnswer(uint32_t code, const AnswerContext& ctx);

// The portal stopped waiting for a click on its permission dialog after `limit` and will not
// answer.
std::string DescribePortalGaveUp(std::chrono::milliseconds limit);

// The Pictures folder: $XDG_PICTURES_DIR, the user's user-dirs.dirs, else ~/Pictures.
std::string PicturesDir();

// The PNG the portal hands over, as the RGBA image of the pipeline (alpha forced to 255).
base::Result<RGBAImage> DecodePNG(const std::string& png);

// The local path of a file:// URI, empty when the URI names no local file.
std::string FileURIToPath(const std::string& uri);

}  // namespace screenshot
