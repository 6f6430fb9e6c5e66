#include "screenshot/blank.h"

#include <gtest/gtest.h>

#include <cstring>

namespace screenshot {
namespace {

RGBAImage black(int w, int h) {
  RGBAImage img = RGBAImage::Allocate(w, h);
  for (std::size_t i = 0; i < img.Bytes(); i += 4) {
    img.Pix[i] = img.Pix[i + 1] = img.Pix[i + 2] = 0;
    img.Pix[i + 3] = 255;
  }
  return img;
}

TEST(IsAllBlack, OneDarkPixelAnywhereMakesItAScreen) {
  // Odd widths put the last pixel outside the two-pixel words; alpha never counts.
  for (int w : {1, 2, 3, 7, 640}) {
    EXPECT_TRUE(IsAllBlack(black(w, 5))) << w;
    const int last = w * 5 - 1;
    for (int pixel : {0, 1 % (w * 5), last / 2, last}) {
      for (int channel : {0, 1, 2}) {
        RGBAImage img = black(w, 5);
        img.Pix[4 * pixel + channel] = 1;
        EXPECT_FALSE(IsAllBlack(img)) << w << " pixel " << pixel << " channel " << channel;
      }
    }
    RGBAImage clear = black(w, 5);
    for (std::size_t i = 3; i < clear.Bytes(); i += 4) clear.Pix[i] = 0;
    EXPECT_TRUE(IsAllBlack(clear)) << "alpha is not colour";
  }
  EXPECT_FALSE(IsAllBlack(RGBAImage{})) << "no picture at all is another error";
}

}  // namespace
}  // namespace screenshot
