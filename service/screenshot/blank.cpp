#include "screenshot/blank.h"

#include <cstdint>
#include <cstring>

namespace screenshot {

bool IsAllBlack(const RGBAImage& image) {
  const uint8_t* p = image.Pix.get();
  const std::size_t n = image.Bytes();
  if (p == nullptr || n == 0) return false;
  // Two pixels per 64-bit word, alpha bytes masked out; the mask is laid out like the pixels,
  // so it holds on either byte order.
  static const uint64_t kRGB = [] {
    const uint8_t bytes[8] = {0xff, 0xff, 0xff, 0, 0xff, 0xff, 0xff, 0};
    uint64_t m;
    std::memcpy(&m, bytes, 8);
    return m;
  }();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & kRGB) return false;
  }
  for (; i < n; i += 4) {
    if (p[i] | p[i + 1] | p[i + 2]) return false;
  }
  return true;
}

}  // namespace screenshot
