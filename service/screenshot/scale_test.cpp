#include "screenshot/scale.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace screenshot {
namespace {

// The formula as written, one pixel at a time, with nothing precomputed.
RGBAImage plainScale(const RGBAImage& src, int maxSide) {
  const int w = src.Width, h = src.Height;
  double s = h >= w ? static_cast<double>(maxSide) / h : static_cast<double>(maxSide) / w;
  RGBAImage dst = RGBAImage::Allocate(static_cast<int>(w * s), static_cast<int>(h * s));
  auto px = [&](int x, int y, int c) { return static_cast<double>(src.Row(y)[4 * x + c] * 257); };
  for (int y = 0; y < dst.Height; ++y) {
    for (int x = 0; x < dst.Width; ++x) {
      double sx = x / s, sy = y / s;
      int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
      double fx = sx - x0, fy = sy - y0;
      int x1 = x0 + 1 >= w ? w - 1 : x0 + 1;
      int y1 = y0 + 1 >= h ? h - 1 : y0 + 1;
      uint8_t* d = dst.Row(y) + 4 * x;
      for (int c = 0; c < 3; ++c) {
        double v = px(x0, y0, c) * (1 - fx) * (1 - fy) + px(x1, y0, c) * fx * (1 - fy) +
                   px(x0, y1, c) * (1 - fx) * fy + px(x1, y1, c) * fx * fy;
        d[c] = static_cast<uint8_t>(v * 0.00390625);
      }
      d[3] = 255;
    }
  }
  return dst;
}

// Noise over gradients and flat blocks: every channel value occurs, neighbours differ, and the
// source alpha is not 255, so a path that copies alpha through is caught.
RGBAImage testImage(int w, int h, unsigned seed) {
  RGBAImage img = RGBAImage::Allocate(w, h);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    uint8_t* r = img.Row(y);
    for (int x = 0; x < w; ++x) {
      uint32_t n = rng();
      bool flat = ((x / 64) + (y / 64)) % 3 == 0;
      r[4 * x + 0] = flat ? 0xff : static_cast<uint8_t>(n);
      r[4 * x + 1] = flat ? 0x00 : static_cast<uint8_t>((x + y) & 0xff);
      r[4 * x + 2] = static_cast<uint8_t>(n >> 8);
      r[4 * x + 3] = static_cast<uint8_t>(n >> 16);
    }
  }
  return img;
}

TEST(ScaleImage, GivesTheFormulasBytesAtEverySize) {
  struct Case {
    int w, h, wantW, wantH;
  };
  const Case cases[] = {
      {3840, 2160, 1920, 1080},  // exactly 2:1, the fast path
      {2160, 3840, 1080, 1920},  // 2:1 on the height
      {3840, 2161, 1920, 1080},  // 2:1 with an odd shorter side
      {3841, 2160, 1920, 1079},
      {2560, 1440, 1920, 1080},
      {1921, 1000, 1920, 999},
      {10000, 60, 1920, 11},
      {1080, 2400, 864, 1920},
      {5120, 1440, 1920, 540},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    RGBAImage src = testImage(c.w, c.h, seed++);
    RGBAImage want = plainScale(src, 1920);
    const uint8_t* srcPix = src.Pix.get();
    RGBAImage got = scaleImage(std::move(src), 1920);
    EXPECT_NE(got.Pix.get(), srcPix);
    ASSERT_EQ(got.Width, c.wantW);
    ASSERT_EQ(got.Height, c.wantH);
    ASSERT_EQ(want.Width, got.Width);
    ASSERT_EQ(want.Height, got.Height);
    for (int y = 0; y < got.Height; ++y) {
      ASSERT_EQ(std::memcmp(got.Row(y), want.Row(y), got.Stride()), 0) << "row " << y;
    }
  }
}

TEST(ScaleImage, LeavesImagesUpToTheLimitUntouched) {
  for (auto [w, h] : {std::pair{1920, 1920}, {1920, 1080}, {50, 50}, {800, 1920}}) {
    RGBAImage src = testImage(w, h, 7);
    const uint8_t* pix = src.Pix.get();
    RGBAImage got = scaleImage(std::move(src), 1920);
    EXPECT_EQ(got.Pix.get(), pix) << w << "x" << h;
    EXPECT_EQ(got.Width, w);
    EXPECT_EQ(got.Height, h);
  }
}

TEST(ScaleImage, WritesOpaquePixels) {
  for (auto [w, h] : {std::pair{3840, 2160}, {2000, 1000}}) {
    RGBAImage got = scaleImage(testImage(w, h, 3), 1920);
    for (int y = 0; y < got.Height; ++y) {
      for (int x = 0; x < got.Width; ++x) ASSERT_EQ(got.Row(y)[4 * x + 3], 255);
    }
  }
}

}  // namespace
}  // namespace screenshot
