#include "screenshot/scale.h"

#include <bit>
#include <cstring>
#include <vector>

#include "screenshot/second_thread.h"

namespace screenshot {
namespace {

// Where a target column (or row) samples the source: the formula's x0, x1, fx and 1 − fx,
// computed once per column instead of once per pixel. Same doubles, same order of operations
// at the use site, so the bytes do not change.
struct Tap {
  int i0, i1;
  double f, g;  // f = fraction, g = 1 − f
};

std::vector<Tap> taps(int n, int srcLen, double s) {
  std::vector<Tap> t(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    double pos = static_cast<double>(i) / s;
    int i0 = static_cast<int>(pos);
    double f = pos - static_cast<double>(i0);
    int i1 = i0 + 1 < srcLen ? i0 + 1 : srcLen - 1;
    t[static_cast<std::size_t>(i)] = Tap{i0, i1, f, 1 - f};
  }
  return t;
}

// At exactly 2:1 every sample position is a whole number (x ÷ 0.5 = 2x), so fx = fy = 0 and the
// formula gives c × 257 × 1 × 1 + 0 + 0 + 0, times 1/256, truncated: c + c/256 → c for every
// 8-bit c. The result is every second pixel of every second row, taken as it is.
void halve(const RGBAImage& src, RGBAImage& dst, int fromRow, int toRow) {
  constexpr uint32_t kAlpha = std::endian::native == std::endian::little ? 0xff000000u : 0xffu;
  for (int y = fromRow; y < toRow; ++y) {
    const uint8_t* s = src.Row(2 * y);
    uint8_t* d = dst.Row(y);
    for (int x = 0; x < dst.Width; ++x) {
      uint32_t p;
      std::memcpy(&p, s + 8 * static_cast<std::size_t>(x), 4);
      p |= kAlpha;  // alpha is 255 in the result whatever the source held
      std::memcpy(d + 4 * static_cast<std::size_t>(x), &p, 4);
    }
  }
}

void bilinear(const RGBAImage& src, RGBAImage& dst, const std::vector<Tap>& cols,
              const std::vector<Tap>& rows, int fromRow, int toRow) {
  for (int y = fromRow; y < toRow; ++y) {
    const Tap& ty = rows[static_cast<std::size_t>(y)];
    const uint8_t* r0 = src.Row(ty.i0);
    const uint8_t* r1 = src.Row(ty.i1);
    const double fy = ty.f, gy = ty.g;
    uint8_t* d = dst.Row(y);
    for (int x = 0; x < dst.Width; ++x, d += 4) {
      const Tap& tx = cols[static_cast<std::size_t>(x)];
      const uint8_t* p00 = r0 + 4 * static_cast<std::size_t>(tx.i0);
      const uint8_t* p10 = r0 + 4 * static_cast<std::size_t>(tx.i1);
      const uint8_t* p01 = r1 + 4 * static_cast<std::size_t>(tx.i0);
      const uint8_t* p11 = r1 + 4 * static_cast<std::size_t>(tx.i1);
      const double fx = tx.f, gx = tx.g;
      for (int c = 0; c < 3; ++c) {
        double v = static_cast<double>(p00[c] * 257) * gx * gy +
                   static_cast<double>(p10[c] * 257) * fx * gy +
                   static_cast<double>(p01[c] * 257) * gx * fy +
                   static_cast<double>(p11[c] * 257) * fx * fy;
        d[c] = static_cast<uint8_t>(v * (1.0 / 256));
      }
      d[3] = 255;
    }
  }
}

// A large picture's rows are made on two threads: reading a 4K desktop is bound by memory, and
// one core alone does not draw all the bandwidth there is.
template <typename Rows>
void onTwoThreads(int height, Rows rows) {
  constexpr int kTwoThreadRows = 256;
  RowsInTwoHalves(height, height >= kTwoThreadRows, rows);
}

double scaleFactor(int w, int h, int maxSide) {
  return h >= w ? static_cast<double>(maxSide) / h : static_cast<double>(maxSide) / w;
}

}  // namespace

bool NeedsScaling(int width, int height, int maxSide) {
  return scaleFactor(width, height, maxSide) < 1;
}

RGBAImage scaleImage(RGBAImage img, int maxSide) {
  if (!NeedsScaling(img.Width, img.Height, maxSide)) return img;
  return ScaledCopy(img, maxSide);
}

RGBAImage ScaledCopy(const RGBAImage& img, int maxSide) {
  const int w = img.Width, h = img.Height;
  const double s = scaleFactor(w, h, maxSide);
  RGBAImage out = RGBAImage::Allocate(static_cast<int>(w * s), static_cast<int>(h * s));
  if (s == 0.5) {
    onTwoThreads(out.Height, [&](int from, int to) { halve(img, out, from, to); });
  } else {
    const std::vector<Tap> cols = taps(out.Width, w, s);
    const std::vector<Tap> rows = taps(out.Height, h, s);
    onTwoThreads(out.Height, [&](int from, int to) { bilinear(img, out, cols, rows, from, to); });
  }
  return out;
}

}  // namespace screenshot
