#pragma once

#include "screenshot/image.h"

namespace screenshot {

// Bilinear downscaling with truncated sample positions, so that the longer side becomes
// `maxSide`. Returns `img` itself (moved through) when it needs no scaling. The result is the
// exact bytes of the reference formula: 64-bit floats evaluated in its order, no fused
// multiply-add (this module is built with -ffp-contract=off), truncation to 8 bits.
RGBAImage scaleImage(RGBAImage img, int maxSide);

// Whether scaleImage would make a new image for this size.
bool NeedsScaling(int width, int height, int maxSide);
// The scaled image, leaving the source as it is. Only for sizes that need scaling.
RGBAImage ScaledCopy(const RGBAImage& img, int maxSide);

}  // namespace screenshot
