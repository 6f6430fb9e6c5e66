#pragma once

#include <cstdint>
#include <string>

#include "screenshot/image.h"

namespace screenshot {

// How a display server lays out one pixel of a true-colour image: bits per pixel (24 or 32),
// byte order within the pixel, and where red, green and blue sit in the pixel value.
struct PixelFormat {
  int BitsPerPixel = 32;
  bool MSBFirst = false;
  uint32_t RedMask = 0xff0000;
  uint32_t GreenMask = 0x00ff00;
  uint32_t BlueMask = 0x0000ff;
};

// Empty when ConvertToRGBA can handle the format, else why not (for the capture's error text).
std::string UnsupportedReason(const PixelFormat& f);

// Converts `height` rows of `width` pixels laid out as `f` (rows `srcStride` bytes apart) into
// `dst`, in one pass. Channels wider than 8 bits keep their top 8 bits. `f` must be supported.
void ConvertToRGBA(const uint8_t* src, std::size_t srcStride, const PixelFormat& f,
                   RGBAImage& dst);

}  // namespace screenshot
