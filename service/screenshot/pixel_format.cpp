#include "screenshot/pixel_format.h"

#include <bit>
#include <cstring>
#include "base/text.h"
#include "screenshot/second_thread.h"

namespace screenshot {
namespace {

struct Channel {
  int shift;  // of the channel's top 8 bits
};

Channel channelOf(uint32_t mask) {
  int bits = std::popcount(mask);
  return Channel{std::countr_zero(mask) + bits - 8};
}

bool usableMask(uint32_t mask) {
  if (mask == 0) return false;
  uint32_t low = mask >> std::countr_zero(mask);
  // One run of set bits, at least 8 of them.
  return (low & (low + 1)) == 0 && std::popcount(mask) >= 8;
}

inline uint32_t readPixel(const uint8_t* p, int bytes, bool msb) {
  uint32_t v = 0;
  if (msb) {
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  } else {
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  }
  return v;
}

}  // namespace

std::string UnsupportedReason(const PixelFormat& f) {
  if (f.BitsPerPixel != 24 && f.BitsPerPixel != 32) {
    return base::Sprintf("%d bits per pixel (only 24- and 32-bit true colour can be captured)",
                         f.BitsPerPixel);
  }
  if (!usableMask(f.RedMask) || !usableMask(f.GreenMask) || !usableMask(f.BlueMask)) {
    return base::Sprintf(
        "colour masks %#x/%#x/%#x (each channel needs at least 8 contiguous bits)", f.RedMask,
        f.GreenMask, f.BlueMask);
  }
  return {};
}

namespace {

// Rows [y0, y1) of the conversion.
void convertRows(const uint8_t* src, std::size_t srcStride, const PixelFormat& f, RGBAImage& dst,
                 int y0, int y1) {
  const int w = dst.Width;
  const bool hostLittle = std::endian::native == std::endian::little;
  // The layout of nearly every X server on x86 and ARM: one 32-bit word per pixel in host
  // order, blue in the low byte. A word-wise swap of red and blue that the compiler vectorises.
  if (hostLittle && f.BitsPerPixel == 32 && !f.MSBFirst && f.RedMask == 0xff0000 &&
      f.GreenMask == 0x00ff00 && f.BlueMask == 0x0000ff) {
    for (int y = y0; y < y1; ++y) {
      const uint8_t* s = src + srcStride * static_cast<std::size_t>(y);
      uint8_t* d = dst.Row(y);
      for (int x = 0; x < w; ++x) {
        uint32_t p;
        std::memcpy(&p, s + 4 * x, 4);
        uint32_t out = ((p >> 16) & 0xffu) | (p & 0xff00u) | ((p & 0xffu) << 16) | 0xff000000u;
        std::memcpy(d + 4 * x, &out, 4);
      }
    }
    return;
  }
  const int bytes = f.BitsPerPixel / 8;
  const Channel r = channelOf(f.RedMask), g = channelOf(f.GreenMask), b = channelOf(f.BlueMask);
  for (int y = y0; y < y1; ++y) {
    const uint8_t* s = src + srcStride * static_cast<std::size_t>(y);
    uint8_t* d = dst.Row(y);
    for (int x = 0; x < w; ++x, s += bytes, d += 4) {
      uint32_t p = readPixel(s, bytes, f.MSBFirst);
      d[0] = static_cast<uint8_t>(p >> r.shift);
      d[1] = static_cast<uint8_t>(p >> g.shift);
      d[2] = static_cast<uint8_t>(p >> b.shift);
      d[3] = 255;
    }
  }
}

}  // namespace

void ConvertToRGBA(const uint8_t* src, std::size_t srcStride, const PixelFormat& f,
                   RGBAImage& dst) {
  // A 4K desktop is 33 MB each way: the bottom half goes to a second core. Small images are not
  // worth a thread.
  constexpr std::size_t kSplitBytes = 8u << 20;
  RowsInTwoHalves(dst.Height, dst.Bytes() >= kSplitBytes,
                  [&](int from, int to) { convertRows(src, srcStride, f, dst, from, to); });
}

}  // namespace screenshot
