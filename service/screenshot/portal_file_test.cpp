// What the portal hands over: a file:// URI and a PNG. The exchange itself runs against real
// portals in the process tests.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "screenshot/capture_platform.h"

namespace screenshot {
namespace {

// A PNG written by libpng's own encoder, the reference the portals' tools use too.
std::string encode(int w, int h, int format, const std::vector<uint8_t>& pixels) {
  png_image im{};
  im.version = PNG_IMAGE_VERSION;
  im.width = static_cast<png_uint_32>(w);
  im.height = static_cast<png_uint_32>(h);
  im.format = static_cast<png_uint_32>(format);
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_get_memory_size(im, size, 0, pixels.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&im, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

TEST(DecodePNG, RGBAndRGBAGiveOpaqueRGBA) {
  // grim writes RGB; GNOME writes RGBA, with alpha that means nothing for a screen.
  const std::vector<uint8_t> rgb = {200, 30, 10, 20, 60, 140, 1, 2, 3, 250, 251, 252};
  const std::vector<uint8_t> rgba = {200, 30, 10, 0, 20, 60, 140, 128, 1, 2, 3, 255, 250, 251, 252, 7};
  for (auto [format, pixels] : {std::pair{PNG_FORMAT_RGB, rgb}, std::pair{PNG_FORMAT_RGBA, rgba}}) {
    auto img = DecodePNG(encode(2, 2, format, pixels));
    ASSERT_TRUE(img.ok()) << img.error().message();
    EXPECT_EQ(img->Width, 2);
    EXPECT_EQ(img->Height, 2);
    const int step = format == PNG_FORMAT_RGB ? 3 : 4;
    for (int i = 0; i < 4; ++i) {
      for (int c = 0; c < 3; ++c) EXPECT_EQ(img->Pix[4 * i + c], pixels[step * i + c]) << i;
      EXPECT_EQ(img->Pix[4 * i + 3], 255) << i;
    }
  }
}

TEST(DecodePNG, RefusesWhatIsNotAScreenPicture) {
  std::string good = encode(2, 2, PNG_FORMAT_RGB, std::vector<uint8_t>(12, 9));
  std::string truncated = good.substr(0, good.size() - 20);
  // A header that claims 40000 × 40000 pixels: refused before anything is allocated.
  std::string huge = good;
  const unsigned char dims[8] = {0, 0, 0x9c, 0x40, 0, 0, 0x9c, 0x40};
  huge.replace(16, 8, reinterpret_cast<const char*>(dims), 8);
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(huge.data() + 12), 17);  // IHDR
  for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  struct Case {
    const char* name;
    std::string data;
    const char* want;
  } cases[] = {
      {"empty", "", "not a PNG picture"},
      {"text", "no picture here", "not a PNG picture"},
      {"truncated", truncated, "broken PNG picture"},
      {"huge", huge, "larger than any screen"},
  };
  for (const auto& c : cases) {
    auto img = DecodePNG(c.data);
    ASSERT_FALSE(img.ok()) << c.name;
    EXPECT_NE(img.error().message().find(c.want), std::string::npos)
        << c.name << ": " << img.error().message();
  }
}

TEST(FileURIToPath, OnlyLocalFiles) {
  struct {
    const char* uri;
    const char* path;
  } cases[] = {
      {"file:///tmp/out.png", "/tmp/out.png"},
      {"file:///home/u/Pictures/Screenshot%20from%202026.png", "/home/u/Pictures/Screenshot from 2026.png"},
      {"https://example.com/out.png", ""},
      {"/tmp/out.png", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FileURIToPath(c.uri), c.path) << c.uri;
}

// What each answer tells the user: GNOME's and KDE Plasma's meaning of 1 and 2, the remembered
// "Deny" with the way back, and the Pictures folder only where it is missing.
TEST(DescribePortalAnswer, NamesWhatEachDesktopMeantAndTheFix) {
  struct {
    uint32_t code;
    AnswerContext ctx;
    std::vector<const char*> has;
    std::vector<const char*> hasNot;
  } cases[] = {
      {1, {}, {"answered 1", "cancelled", "could not take the picture or save it", "KDE Plasma"}, {"does not exist", "denied"}},
      {1, {false, "/home/u/Pictures", true},
       {"the Pictures folder /home/u/Pictures does not exist", "mkdir -p \"/home/u/Pictures\"", "XDG_PICTURES_DIR"}, {}},
      {1, {false, "/home/u/Pictures", false}, {}, {"Pictures folder /home"}},
      {2, {}, {"answered 2", "could not take the picture or save it", "denied in its dialog"}, {"DeletePermission"}},
      {2, {false, "/home/u/Bilder", true}, {"the Pictures folder /home/u/Bilder does not exist"}, {}},
      // A remembered "Deny" is the whole story, and its fix is the one to give.
      {2, {true, "/home/u/Pictures", true},
       {"denied", "remembers", "PermissionStore.DeletePermission screenshot screenshot ''"}, {"does not exist", "could not"}},
      {7, {}, {"answered 7"}, {}},
  };
  for (const auto& c : cases) {
    const std::string text = DescribePortalAnswer(c.code, c.ctx);
    for (const char* want : c.has) EXPECT_NE(text.find(want), std::string::npos) << c.code << ": " << text << "\n  lacks: " << want;
    for (const char* bad : c.hasNot) EXPECT_EQ(text.find(bad), std::string::npos) << c.code << ": " << text << "\n  has: " << bad;
  }
}

}  // namespace
}  // namespace screenshot
