#pragma once

#include "screenshot/image.h"

namespace screenshot {

// True when every pixel is 0,0,0 (alpha is not looked at). A display server that cannot show
// us its pixels answers this way without an error (XWayland's root window, a blanked screen),
// and such a picture must never reach the model as if it were the screen. Stops at the first
// pixel that is not black, so an ordinary screen costs next to nothing.
bool IsAllBlack(const RGBAImage& image);

}  // namespace screenshot
