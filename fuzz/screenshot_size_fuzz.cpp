// The screenshot's size rules and the pixel data a display server hands over: any image size
// and true-colour layout, converted to RGBA, scaled down to a maximum side as the screenshot
// question does, and (when small) encoded. Checks beyond memory errors: the conversion and the
// scaling leave every pixel opaque, the scaled image fits the maximum side and is not smaller
// than the formula allows, and an image the pipeline accepts never scales to nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "screenshot/encode.h"
#include "screenshot/image.h"
#include "screenshot/pipeline.h"
#include "screenshot/pixel_format.h"
#include "screenshot/scale.h"

namespace {

using screenshot::RGBAImage;

// Big enough for 10000 × 60 (a wide, low capture), small enough to stay quick.
constexpr std::size_t kMaxPixels = 640000;

// Fills `out` with `pattern` repeated: a few large copies, not a division per byte.
void fillRepeating(uint8_t* out, std::size_t n, const uint8_t* pattern, std::size_t len) {
  if (n == 0) return;
  std::size_t done = std::min(n, len);
  std::memcpy(out, pattern, done);
  while (done < n) {
    const std::size_t step = std::min(done, n - done);
    std::memcpy(out + done, out, step);
    done += step;
  }
}

uint32_t read32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

void mustBeOpaque(const RGBAImage& img) {
  for (std::size_t i = 3; i < img.Bytes(); i += 4) {
    if (img.Pix[i] != 255) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // width, height, maximum side (16 bits each), flags, three colour masks, then pixel bytes.
  constexpr std::size_t kHeader = 6 + 1 + 12;
  if (size < kHeader + 1) return 0;
  const int width = 1 + (data[0] | data[1] << 8) % 12000;
  const int height = 1 + (data[2] | data[3] << 8) % 12000;
  const uint8_t flags = data[6];
  // Mostly the service's own maximum, sometimes any other, so small images scale too.
  const int maxSide = (flags & 0x80) ? 1 + (data[4] | data[5] << 8) % 2048 : screenshot::kMaxImageSide;
  if (static_cast<std::size_t>(width) * height > kMaxPixels) return 0;
  const uint8_t* pixels = data + kHeader;
  const std::size_t pixelBytes = size - kHeader;

  screenshot::PixelFormat f;
  f.BitsPerPixel = (flags & 1) ? 24 : 32;
  f.MSBFirst = flags & 2;
  if (flags & 4) {  // the masks from the input; otherwise the common 0xRRGGBB layout
    f.RedMask = read32(data + 7);
    f.GreenMask = read32(data + 11);
    f.BlueMask = read32(data + 15);
  }
  RGBAImage img = RGBAImage::Allocate(width, height);
  if (screenshot::UnsupportedReason(f).empty()) {
    // Rows may carry padding after their pixels, as server images often do.
    const std::size_t stride = static_cast<std::size_t>(width) * (f.BitsPerPixel / 8) + (flags >> 3 & 7);
    std::vector<uint8_t> src(stride * height);
    fillRepeating(src.data(), src.size(), pixels, pixelBytes);
    screenshot::ConvertToRGBA(src.data(), stride, f, img);
    mustBeOpaque(img);
  } else {
    fillRepeating(img.Pix.get(), img.Bytes(), pixels, pixelBytes);
    for (std::size_t i = 3; i < img.Bytes(); i += 4) img.Pix[i] = 255;
  }

  const bool scales = screenshot::NeedsScaling(width, height, maxSide);
  if (scales != (std::max(width, height) > maxSide)) std::abort();
  RGBAImage out = screenshot::scaleImage(std::move(img), maxSide);
  if (scales) {
    const int longer = std::max(out.Width, out.Height);
    // Truncating w × (m ÷ w) may lose one to rounding, never more.
    if (longer > maxSide || longer < maxSide - 1) std::abort();
    const bool accepted = width >= screenshot::kMinImageSide && height >= screenshot::kMinImageSide;
    if (accepted && maxSide == screenshot::kMaxImageSide && (out.Width < 1 || out.Height < 1)) {
      std::abort();
    }
    mustBeOpaque(out);
  }
  if (out.Width >= 1 && out.Height >= 1 && static_cast<std::size_t>(out.Width) * out.Height <= 4096) {
    if (!screenshot::EncodeJPEG(out).ok() || !screenshot::EncodePNG(out).ok()) std::abort();
  }
  return 0;
}
