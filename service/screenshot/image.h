#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace screenshot {

// 8 bits per channel in the order red, green, blue, alpha; rows from the top, stride exactly
// 4 × width, alpha 255 everywhere. Move-only: a 4K desktop is 33 MB and is never copied.
struct RGBAImage {
  int Width = 0;
  int Height = 0;
  // Uninitialised on purpose: every byte is written by whoever fills it.
  std::unique_ptr<uint8_t[]> Pix;

  static RGBAImage Allocate(int width, int height) {
    RGBAImage img;
    img.Width = width;
    img.Height = height;
    img.Pix = std::make_unique_for_overwrite<uint8_t[]>(img.Bytes());
    return img;
  }
  std::size_t Stride() const { return static_cast<std::size_t>(Width) * 4; }
  std::size_t Bytes() const { return Stride() * static_cast<std::size_t>(Height); }
  uint8_t* Row(int y) { return Pix.get() + Stride() * static_cast<std::size_t>(y); }
  const uint8_t* Row(int y) const { return Pix.get() + Stride() * static_cast<std::size_t>(y); }
};

}  // namespace screenshot
