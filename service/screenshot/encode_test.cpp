#include "screenshot/encode.h"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

namespace screenshot {
namespace {

RGBAImage screenLike(int w, int h) {
  RGBAImage img = RGBAImage::Allocate(w, h);
  std::mt19937 rng(42);
  for (int y = 0; y < h; ++y) {
    uint8_t* r = img.Row(y);
    for (int x = 0; x < w; ++x) {
      uint8_t* p = r + 4 * x;
      if (y < h / 3) {  // flat panel with "text"
        bool ink = (x % 7 < 2) && (y % 11 < 6);
        p[0] = p[1] = p[2] = ink ? 30 : 245;
      } else if (y < 2 * h / 3) {  // gradient
        p[0] = static_cast<uint8_t>(x);
        p[1] = static_cast<uint8_t>(y);
        p[2] = static_cast<uint8_t>(x + y);
      } else {  // noise, as in a photo
        uint32_t n = rng();
        p[0] = static_cast<uint8_t>(n);
        p[1] = static_cast<uint8_t>(n >> 8);
        p[2] = static_cast<uint8_t>(n >> 16);
      }
      p[3] = 255;
    }
  }
  return img;
}

// Decodes with libpng, the reference decoder, into RGBA.
std::vector<uint8_t> decodePNG(const std::string& png, int& w, int& h) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) {
    ADD_FAILURE() << img.message;
    return {};
  }
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> out(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) {
    ADD_FAILURE() << img.message;
    return {};
  }
  w = static_cast<int>(img.width);
  h = static_cast<int>(img.height);
  return out;
}

TEST(EncodePNG, DecodesToExactlyThePixels) {
  // Large images are compressed in parts joined into one stream: with noise above the seams
  // (stored blocks) and below them (flipped), and small ones in one piece. Widths of 1 to 7 and
  // 1921 end rows at every place of the four-pixel packing loop.
  for (auto [w, h, flip] : {std::tuple{1920, 1080, false}, {1920, 1080, true}, {1, 1, false},
                            {50, 51, false}, {1921, 7, false}, {3, 1500, false}, {5, 9, false},
                            {6, 9, false}, {7, 9, false}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h << (flip ? " flipped" : ""));
    RGBAImage img = screenLike(w, h);
    if (flip) {
      for (int y = 0; y < h / 2; ++y) {
        std::swap_ranges(img.Row(y), img.Row(y) + img.Stride(), img.Row(h - 1 - y));
      }
    }
    auto png = EncodePNG(img);
    ASSERT_TRUE(png.ok()) << png.error().message();
    int dw = 0, dh = 0;
    std::vector<uint8_t> pix = decodePNG(png.value(), dw, dh);
    ASSERT_EQ(dw, w);
    ASSERT_EQ(dh, h);
    ASSERT_EQ(std::memcmp(pix.data(), img.Pix.get(), img.Bytes()), 0);
  }
}

TEST(EncodePNG, IsSmallOnScreenContent) {
  RGBAImage img = screenLike(1920, 1080);
  auto png = EncodePNG(img);
  ASSERT_TRUE(png.ok());
  // A third of the image is incompressible noise (2 MB); the rest must compress well.
  EXPECT_LT(png->size(), 2'600'000u);
}

TEST(EncodeJPEG, IsABaselineJPEGOfTheImagesSizeAndColours) {
  RGBAImage img = RGBAImage::Allocate(200, 100);
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 200; ++x) {
      uint8_t* p = img.Row(y) + 4 * x;
      // Left half red, right half blue: a swapped channel order shows at once.
      p[0] = x < 100 ? 220 : 20;
      p[1] = 30;
      p[2] = x < 100 ? 20 : 220;
      p[3] = 255;
    }
  }
  auto jpeg = EncodeJPEG(img);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().message();
  ASSERT_GE(jpeg->size(), 4u);
  EXPECT_EQ(static_cast<uint8_t>(jpeg.value()[0]), 0xff);
  EXPECT_EQ(static_cast<uint8_t>(jpeg.value()[1]), 0xd8);

  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  auto* data = reinterpret_cast<const unsigned char*>(jpeg->data());
  ASSERT_EQ(tjDecompressHeader3(d, data, jpeg->size(), &w, &h, &sub, &cs), 0);
  EXPECT_EQ(w, 200);
  EXPECT_EQ(h, 100);
  EXPECT_EQ(sub, TJSAMP_420);
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  ASSERT_EQ(tjDecompress2(d, data, jpeg->size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
  tjDestroy(d);
  const uint8_t* left = &rgb[(50 * 200 + 20) * 3];
  const uint8_t* right = &rgb[(50 * 200 + 180) * 3];
  EXPECT_NEAR(left[0], 220, 8);
  EXPECT_NEAR(left[2], 20, 8);
  EXPECT_NEAR(right[0], 20, 8);
  EXPECT_NEAR(right[2], 220, 8);
}

TEST(EncodeBase64, IsTheStandardAlphabetWithPaddingOnOneLine) {
  // RFC 4648, section 10.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [in, want] : vectors) EXPECT_EQ(EncodeBase64(in), want) << in;
  EXPECT_EQ(EncodeBase64(std::string("\xfb\xff\xfe", 3)), "+//+");
  std::string long_(1000, '\xa5');
  std::string text = EncodeBase64(long_);
  EXPECT_EQ(text.size(), 1336u);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
}

TEST(EncodeForQuestion, GivesAllThreeForOneImage) {
  RGBAImage img = screenLike(640, 360);
  Encoded e = EncodeForQuestion(img);
  ASSERT_TRUE(e.PNG.ok());
  ASSERT_TRUE(e.JPEG.ok());
  EXPECT_EQ(e.PNG.value(), EncodePNG(img).value());
  EXPECT_EQ(e.Base64, EncodeBase64(e.JPEG.value()));
}

}  // namespace
}  // namespace screenshot
