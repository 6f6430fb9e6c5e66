#include "screenshot/pixel_format.h"

#include <gtest/gtest.h>

#include <vector>

namespace screenshot {
namespace {

// Two pixels, red-ish (0x12 0x34 0x56) and blue-ish (0xa0 0xb0 0xc0), in each server layout.
TEST(ConvertToRGBA, EveryTrueColourLayoutGivesRedFirstAndOpaqueAlpha) {
  struct Case {
    const char* name;
    PixelFormat f;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"32 bpp LSB first (x86 servers)", {32, false, 0xff0000, 0xff00, 0xff},
       {0x56, 0x34, 0x12, 0x00, 0xc0, 0xb0, 0xa0, 0x77}},
      {"32 bpp MSB first", {32, true, 0xff0000, 0xff00, 0xff},
       {0x00, 0x12, 0x34, 0x56, 0x77, 0xa0, 0xb0, 0xc0}},
      {"32 bpp blue high", {32, false, 0xff, 0xff00, 0xff0000},
       {0x12, 0x34, 0x56, 0xff, 0xa0, 0xb0, 0xc0, 0xff}},
      {"24 bpp LSB first", {24, false, 0xff0000, 0xff00, 0xff},
       {0x56, 0x34, 0x12, 0xc0, 0xb0, 0xa0}},
      {"24 bpp MSB first", {24, true, 0xff0000, 0xff00, 0xff},
       {0x12, 0x34, 0x56, 0xa0, 0xb0, 0xc0}},
      // 10 bits a channel: the top 8 are kept.
      {"depth 30", {32, false, 0x3ff00000, 0xffc00, 0x3ff},
       {0x59, 0x41, 0xb3, 0x04, 0x03, 0x0b, 0x0b, 0x28}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(UnsupportedReason(c.f), "");
    // Rows padded to 8 bytes beyond the pixels, as servers pad scanlines.
    std::vector<uint8_t> src(c.bytes);
    src.resize(c.bytes.size() + 8, 0xee);
    src.insert(src.end(), src.begin(), src.end());
    RGBAImage out = RGBAImage::Allocate(2, 2);
    ConvertToRGBA(src.data(), c.bytes.size() + 8, c.f, out);
    for (int y = 0; y < 2; ++y) {
      const std::vector<uint8_t> row(out.Row(y), out.Row(y) + 8);
      EXPECT_EQ(row, (std::vector<uint8_t>{0x12, 0x34, 0x56, 255, 0xa0, 0xb0, 0xc0, 255}));
    }
  }
}

TEST(ConvertToRGBA, RefusesWhatItCannotConvert) {
  const PixelFormat bad[] = {
      {16, false, 0xf800, 0x7e0, 0x1f},  // depth 16
      {8, false, 0xe0, 0x1c, 0x03},      // depth 8
      {32, false, 0xf800, 0x7e0, 0x1f},  // 5-6-5 masks in a 32-bit pixel
      {32, false, 0xff00ff, 0xff00, 0xff},
      {32, false, 0, 0xff00, 0xff},
  };
  for (const PixelFormat& f : bad) EXPECT_NE(UnsupportedReason(f), "");
}

}  // namespace
}  // namespace screenshot
