#pragma once

#include "base/error.h"
#include "screenshot/image.h"

namespace screenshot {

// The whole desktop at the moment of the call (every screen, at pixel resolution) as one RGBA
// image. On failure the error says what is wrong on this platform (no display, a display that
// cannot be opened, a pixel format that cannot be converted, zero size); nothing is left open.
// Never hangs on a display server that has gone away.
base::Result<RGBAImage> CaptureFullScreen();

}  // namespace screenshot
